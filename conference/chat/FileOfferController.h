// The chat's file actions: offering local files and directories to the
// conference (shared anonymously, announced with "OfferFiles" and recorded
// in the offer model), and the accept and reject captions.
#pragma once

#include <string>
#include <vector>

#include "conference/actions/Action.h"
#include "misc/util/CPath.h"
#include "misc/util/State.h"

class CFileTransferService;
class ChatContext;
class FileOfferModel;
class JoinedConference;

class FileOfferController {
public:
    static constexpr int kSendTimeoutMs = 10000;
    static constexpr int32_t kShareLifetimeSeconds = 864000;

    class OfferFilesAction : public MomentaryAction<FileOfferController, OfferFilesActionBase> {
    public:
        OfferFilesAction()
            : MomentaryAction("offerFilesAction")
        {
        }
        void offerFiles(const std::vector<CPath>& files) override;
        void offerFile(const CPath& file) override;

    private:
        void run(const std::vector<const CPath*>& paths);
    };
    using AcceptAction = MomentaryAction<FileOfferController, MomentaryActionBase>;
    using RejectAction = MomentaryAction<FileOfferController, MomentaryActionBase>;

    FileOfferController(ChatContext* context, FileOfferModel* model, CFileTransferService* service,
                        StateBase<bool>* hasOnlineMember, StateBase<bool>* recipientOnline,
                        StateBase<bool>* recipientAcceptsFiles, const std::string& transferText);
    virtual ~FileOfferController() = default;
    FileOfferController(const FileOfferController&) = delete;
    FileOfferController& operator=(const FileOfferController&) = delete;

    JoinedConference* getConference() const;
    // Shares the existing paths, announces them and records the offer.
    // Throws std::runtime_error when nothing could be offered.
    void offerFiles(const std::vector<const CPath*>& paths);

    OfferFilesAction offerAction;
    AcceptAction acceptAction{""};
    RejectAction rejectAction{""};

private:
    ChatContext* context_;
    FileOfferModel* model_;
    CFileTransferService* service_;
    std::string transferText_;
};

// What an offer calls a file or directory: its own last component, with or
// without a trailing separator.
std::string offeredName(const CPath& path);
