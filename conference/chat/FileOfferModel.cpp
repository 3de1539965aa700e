#include "conference/chat/FileOfferModel.h"

#include "filetransfer/TransferOperation.h"
#include "logging/blog.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CRecipientRegistrar.h"

namespace {

std::string keyText(const ConferenceKey& key) { return key.isNull() ? std::string() : key.value(); }

}  // namespace

FileOfferModel::FileOfferModel(JoinedConference* conference, const ConferenceMemberFilter* memberFilter,
                               const std::string* subChatFilter)
    : conference_(conference)
    , memberFilter_(memberFilter)
    , subChatFilter_(subChatFilter)
{
    registrar_ = std::make_unique<message_dispatcher::CRecipientRegistrar>(
        &conference_->getGatewaySessionClient()->getDispatcher());
    conference_->memberChanged.connect(this, &FileOfferModel::onMemberChanged);
    conference_->memberAboutToBeRemoved.connect(this, &FileOfferModel::onMemberAboutToBeRemoved);
    registrar_->registerRecipient(
        [this](const message_dispatcher::CDispatchedMessage& m) { return onFileTransfer_FilesOffered(m); },
        "FileTransfer", {{"action", "FilesOffered"}, {"ckey", keyText(conference_->getKey())}}, 0, nullptr);
}

FileOfferModel::~FileOfferModel()
{
    this->disconnect_all();
    registrar_.reset();
}

void FileOfferModel::addOffer(const FileOffer& offer) { addOffer(FileOffer(offer)); }

void FileOfferModel::addOffer(FileOffer&& offer)
{
    auto item = std::make_unique<OfferItem>();
    item->time = conference_->getGatewaySessionClient()->getServerTime();
    item->offer = std::make_unique<FileOffer>(std::move(offer));
    entries_.push_back(std::move(item));
    offerAdded.emit(this, getCount() - 1);
}

Availability FileOfferModel::getSendFileCapability() const
{
    const ConferenceMember* local = conference_->getLocalMember();
    if (local == nullptr)
        return AvailabilityNone;
    const CapabilityFlag* flag = local->getCapabilityFlags().find("chat_send_file");
    return flag == nullptr ? AvailabilityNone : flag->value();
}

bool FileOfferModel::onFileTransfer_FilesOffered(const message_dispatcher::CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    if (message.getValue("subChatFilter") != *subChatFilter_)
        return true;
    const Availability flag = getSendFileCapability();
    if (flag != AvailabilityFull) {
        BLOG_PRINTF(BC_REP_CORE, BL_DBG1, "ignoring received file offer because cap flag is %d\n",
                    static_cast<int>(flag));
        return true;
    }
    FileOffer offer;
    FileOffer::readFrom(message.getValues(), offer);
    if (!memberFilter_->matchesMessageFilter(offer.getFilter())) {
        const ConferenceMember* local = conference_->getLocalMember();
        if (local == nullptr || !offer.getFilter().isOnlyTo(local->getClientId()))
            return true;
    }
    if (conference_->findMember(offer.getGsNumber()) == nullptr) {
        const std::string id = offer.getGsNumber().isNull() ? std::string()
                                                            : std::to_string(offer.getGsNumber().value());
        BLOG_PRINTF(BC_REP_CORE, BL_WARNING, "ignoring message with unknown member id -- [%s]\n", id.c_str());
        return true;
    }
    addOffer(offer);
    return true;
}

void FileOfferModel::onMemberChanged(JoinedConference* conference, int index)
{
    const ConferenceMember* member = conference->getMemberAt(index);
    if (member == nullptr || member->getState() == ConferenceMemberState::Connected)
        return;
    onMemberLeft(member->getClientId());
}

void FileOfferModel::onMemberAboutToBeRemoved(JoinedConference* conference, int index)
{
    if (const ConferenceMember* member = conference->getMemberAt(index))
        onMemberLeft(member->getClientId());
}

void FileOfferModel::onMemberLeft(const ClientId& id)
{
    for (size_t i = 0; i < entries_.size(); ++i) {
        OfferItem& item = *entries_[i];
        if (item.status != kOpen || !(item.offer->getGsNumber() == id))
            continue;
        item.status = kMemberGone;
        offerChanged.emit(this, static_cast<int>(i));
    }
}

const FileOfferModel::OfferItem* FileOfferModel::findOfferByDownloadToken(
    const file_transfer::TransferOperation& operation) const
{
    const StringMap& info = operation.getInfo();
    const auto it = info.find("downloadToken");
    // An empty token names no share, so it cannot pick an offer.
    if (it == info.end() || it->second.empty())
        return nullptr;
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry)
        if ((*entry)->offer->getDownloadToken() == it->second)
            return entry->get();
    return nullptr;
}
