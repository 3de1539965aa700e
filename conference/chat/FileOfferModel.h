// The file offers one chat context knows: those other members send here
// ("FilesOffered") and this client's own, each with its arrival time and
// whether its offering member is still there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conference/CapabilityFlags.h"
#include "conference/ConferenceFilters.h"
#include "conference/ConferenceRecords.h"
#include "conference/JoinedConference.h"
#include "misc/util/sigslot.h"

namespace message_dispatcher {
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher
namespace file_transfer {
class TransferOperation;
}

class FileOfferModel : public sigslot::has_slots<FileOfferModel> {
public:
    enum Status { kOpen = 0, kMemberGone = 3 };

    struct OfferItem {
        std::unique_ptr<FileOffer> offer;
        int64_t time = -1;
        int32_t status = kOpen;
    };

    FileOfferModel(JoinedConference* conference, const ConferenceMemberFilter* memberFilter,
                   const std::string* subChatFilter);
    ~FileOfferModel() override;
    FileOfferModel(const FileOfferModel&) = delete;
    FileOfferModel& operator=(const FileOfferModel&) = delete;

    void addOffer(const FileOffer& offer);
    // The same, taking the record itself.
    void addOffer(FileOffer&& offer);
    // Always true: the message counts as handled.
    bool onFileTransfer_FilesOffered(const message_dispatcher::CDispatchedMessage& message);
    void onMemberChanged(JoinedConference* conference, int index);
    void onMemberAboutToBeRemoved(JoinedConference* conference, int index);
    void onMemberLeft(const ClientId& id);
    // The local member's flag; AvailabilityNone while there is no local member.
    Availability getSendFileCapability() const;
    // Newest first; an operation without a token matches nothing.
    const OfferItem* findOfferByDownloadToken(const file_transfer::TransferOperation& operation) const;

    int getCount() const { return static_cast<int>(entries_.size()); }
    const OfferItem& getAt(int index) const { return *entries_.at(static_cast<size_t>(index)); }
    JoinedConference* getConference() const { return conference_; }

    sigslot::signal<FileOfferModel*, int> offerAdded;
    sigslot::signal<FileOfferModel*, int> offerChanged;

private:
    JoinedConference* conference_;
    const ConferenceMemberFilter* memberFilter_;
    const std::string* subChatFilter_;
    std::vector<std::unique_ptr<OfferItem>> entries_;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar_;
};
