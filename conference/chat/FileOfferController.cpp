/*
 * Offers local files and directories to the chat's recipients. The offer action collects pointers
 * to the paths and calls the controller, which first drops paths that do not exist, then has the
 * rest shared under a token, sends the request that carries this token, and last adds a matching
 * offer to the model. The order matters, since the request cannot be written without the token.
 * Failures to find or share files are thrown, and the action turns them into its error result.
 */
#include "conference/chat/FileOfferController.h"

#include <exception>
#include <stdexcept>

#include "conference/ConferenceRecords.h"
#include "conference/chat/ChatContext.h"
#include "conference/chat/FileOfferModel.h"
#include "filetransfer/CFileTransferService.h"
#include "filetransfer/FileTransferDispatch.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/string_utils.h"
#include "misc/util/escaped_map.h"
#include "session/AMasterGatewaySessionClient.h"

namespace {

mrs::RAddress addressFrom(const std::string& text)
{
    // An empty value gives the default address without a warning; only a text that cannot be read
    // is logged. Control bytes are escaped so that the value cannot break up the log line.
    if (text.empty())
        return mrs::RAddress();
    try {
        return mrs::RAddress(text);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_REP_CORE, BL_WARNING, "ignoring unreadable fts_address [%s] -- %s\n",
                    escapeControlBytes(text).c_str(), e.what());
        return mrs::RAddress();
    }
}

}  // namespace

std::string offeredName(const CPath& path)
{
    if (!path.isDir())
        return path.getName();
    std::string text = path.getPath();
    const std::string& sep = path.getSeparator();
    // Separators at the end would leave no last part to take as the name: "/data/in//" is cut to
    // "/data/in". A path that is only the separator stays as it is, and an empty separator is
    // ruled out because it would match forever.
    while (!sep.empty() && text.size() > sep.size() && text.compare(text.size() - sep.size(), sep.size(), sep) == 0)
        text.erase(text.size() - sep.size());
    return CPath(text, CPath::kFollowLinks, "/").getName();
}

void FileOfferController::OfferFilesAction::offerFiles(const std::vector<CPath>& files)
{
    // Pointers spare a copy of each path. They point into the caller's list, which is enough
    // because run() is done with them when it returns.
    std::vector<const CPath*> paths;
    paths.reserve(files.size());
    for (const CPath& file : files)
        paths.push_back(&file);
    run(paths);
}

void FileOfferController::OfferFilesAction::offerFile(const CPath& file) { run({&file}); }

void FileOfferController::OfferFilesAction::run(const std::vector<const CPath*>& paths)
{
    start();
    // The controller reports failure by throwing, so a normal return means success. The
    // exception's text becomes the action's error.
    try {
        controller->offerFiles(paths);
        finish(DetailedError());
    } catch (const std::exception& e) {
        finish(DetailedError(std::string(e.what())));
    }
}

FileOfferController::FileOfferController(ChatContext* context, FileOfferModel* model, CFileTransferService* service,
                                         StateBase<bool>* hasOnlineMember, StateBase<bool>* recipientOnline,
                                         StateBase<bool>* recipientAcceptsFiles, const std::string& transferText)
    : context_(context)
    , model_(model)
    , service_(service)
    , transferText_(transferText)
{
    offerAction.controller = this;
    acceptAction.controller = this;
    rejectAction.controller = this;

    offerAction.setName("offerFilesAction");
    CTranslator* tr = currentTranslator();
    offerAction.setTexts({{Caption, TR(tr, "Send File")}, {Description, TR(tr, "Send a file through chat")}});
    // Offering depends on these three states, which are passed in by pointer and must stay alive
    // as long as the action uses them. Accept and reject are given full availability below and
    // have no such inputs.
    offerAction.availability.addBoolChild(hasOnlineMember, false, AvailabilityDisabled)
        .addBoolChild(recipientOnline, false, AvailabilityDisabled)
        .addBoolChild(recipientAcceptsFiles, false, AvailabilityNone);

    acceptAction.setName("acceptFileOffer");
    acceptAction.setTexts({{Caption, "accept"}});
    acceptAction.setAvailability(AvailabilityFull, std::string());
    rejectAction.setName("rejectFileOffer");
    rejectAction.setTexts({{Caption, "reject"}});
    rejectAction.setAvailability(AvailabilityFull, std::string());
}

JoinedConference* FileOfferController::getConference() const { return context_->getConference(); }

// Neither the conference nor any of the pointers may be null. Throws std::runtime_error when no
// path exists or the share fails; in both cases nothing has been sent or added to the model yet.
void FileOfferController::offerFiles(const std::vector<const CPath*>& paths)
{
    JoinedConference* conference = getConference();
    AMasterGatewaySessionClient* session = conference->getGatewaySessionClient();
    const ConferenceKey& key = conference->getKey();

    // One pass decides what is offered: the request, the share and the
    // record all name the same paths.
    std::vector<size_t> positions;
    std::vector<FileOfferPath> entries;
    std::vector<CPath> shared;
    positions.reserve(paths.size());
    entries.reserve(paths.size());
    shared.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const CPath& path = *paths[i];
        // Refreshed first, so that the existence test and the size below rest on the current state
        // of the file.
        path.refresh();
        if (!path.exists())
            continue;
        FileOfferPath entry;
        entry.name = offeredName(path);
        if (path.isDir()) {
            entry.type = 1;
        } else {
            entry.size = path.getSize(false);
        }
        // The place in the caller's list is kept along with the entry. If the second of three
        // paths is missing, positions holds 0 and 2.
        positions.push_back(i);
        entries.push_back(std::move(entry));
        shared.push_back(path);
    }
    if (entries.empty()) {
        BLOG_PRINTF(BC_REP_CORE, BL_WARNING, "none of the offerred file paths existed, ignoring file offer\n");
        throw std::runtime_error("none of the offered paths exists");
    }

    const std::string token = file_transfer::requestAnonymousShare(session->getDispatcher(), service_->serviceName(),
                                                                   shared, kShareLifetimeSeconds, std::string());
    if (token.empty())
        throw std::runtime_error("the files could not be shared");

    // "pathCount" is the length of the caller's list, skipped paths included, which fits the
    // numbering of the "path" keys: with the second of three paths missing, the keys are "path0"
    // and "path2" and the count is 3.
    StringMap request{{"action", "OfferFiles"},
                      {"gskey", session->getSessionKey()},
                      {"ckey", key.isNull() ? std::string() : key.value()},
                      {"pathCount", std::to_string(paths.size())}};
    for (size_t k = 0; k < entries.size(); ++k) {
        // The entry's map text ("name", "size" for a file, "type"), its keys
        // in order, written straight.
        const FileOfferPath& entry = entries[k];
        std::string text = "name=";
        text.reserve(entry.name.size() + 40);
        // The name is escaped against ';', which separates the fields; a name containing one would
        // otherwise look like the start of the next field. A file "a.txt" of 12 bytes gives
        // "name=a.txt;size=12;type=file", a directory "in" gives "name=in;type=dir".
        escaped_text::appendEscaped(text, entry.name, ';');
        if (entry.type != 1) {
            text += ";size=";
            text += std::to_string(entry.size);
        }
        text += entry.type == 1 ? ";type=dir" : ";type=file";
        request.emplace("path" + std::to_string(positions[k]), std::move(text));
    }
    request["serverAddress"] = service_->getListenerAddress().toString();
    request["downloadToken"] = token;
    if (!context_->getSubChatFilter().empty())
        request["subChatFilter"] = context_->getSubChatFilter();
    ConferenceMessageFilter(context_->getRecipientFilter()).writeTo(request);
    // The token opens the shared files: the payload stays out of the logs.
    session->sendMessageToBrain("FileTransfer", request, kSendTimeoutMs, false);

    FileOffer offer;
    offer.setConferenceKey(key);
    if (const ConferenceMember* local = conference->getLocalMember())
        offer.setGsNumber(local->getClientId());
    offer.setFilter(ConferenceMessageFilter(context_->getRecipientFilter()));
    // Read before the entries are moved away in the next statement. Counts the paths that exist:
    // two given paths of which one is missing still make a single file, while a lone directory
    // does not.
    offer.setSingleFileToTransfer(entries.size() == 1 && entries[0].type == 0);
    offer.setPaths(std::move(entries));
    // An address that is missing or unreadable does not stop the offer; the record then holds a
    // default one.
    offer.setServerAddress(addressFrom(session->getSessionValue("fts_address")));
    offer.setDownloadToken(token);
    model_->addOffer(std::move(offer));
}
