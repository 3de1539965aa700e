#include "conference/JoinedConference.h"

#include <stdexcept>

#include "logging/blog.h"
#include "misc/util/string_utils.h"
#include "misc/util/ev.h"
#include "router/RAddress.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/ApplicationContextBase.h"
#include "session/CDispatchedMessage.h"
#include "session/CRecipientRegistrar.h"
#include "session/ServerContextBase.h"

using message_dispatcher::CDispatchedMessage;

namespace {

const std::string& valueOf(const StringMap& map, const std::string& key)
{
    static const std::string empty;
    const auto it = map.find(key);
    return it == map.end() ? empty : it->second;
}

StringMap decoded(const std::string& text)
{
    StringMap map;
    escapedStringToMap(text, map);
    return map;
}

}  // namespace

// ---- the scoped setter ------------------------------------------------------------

JoinedConference::ScopedConferenceMemberValueSetter::ScopedConferenceMemberValueSetter(JoinedConference* conference,
                                                                                      std::string scope)
    : conference_(conference)
    , alive_(conference->alive_)
    , scope_(std::move(scope))
{
}

void JoinedConference::ScopedConferenceMemberValueSetter::setValue(const std::string& key, const std::string& value)
{
    if (alive_.expired())
        return;
    // Compared with what this scope holds, so a removal (the empty value)
    // of a value the scope has goes out.
    std::string held;
    if (scope_ == "private") {
        held = valueOf(conference_->privateValues_, key);
    } else if (const ConferenceMember* local = conference_->getLocalMember()) {
        held = local->getValue(key);
    }
    if (value == held) {
        // The last call for a key wins, even when it puts the value back.
        pending_.erase(key);
        return;
    }
    pending_[key] = value;
}

JoinedConference::ScopedConferenceMemberValueSetter::~ScopedConferenceMemberValueSetter()
{
    if (pending_.empty() || alive_.expired())
        return;
    conference_->sendToDirector({{"action", "SetConferenceMemberValues"},
                                 {"ckey", conference_->getKey().toString()},
                                 {"gskey", conference_->getGatewaySessionClient()->getSessionKey()},
                                 {"clearExistingPrivate", "0"},
                                 {scope_, mapToEscapedString(pending_)}});
    if (scope_ == "private") {
        conference_->applyPrivate(pending_);
    } else if (ConferenceMember* local = conference_->getLocalMember()) {
        local->setValues(pending_, false);
    } else {
        BLOG_PRINTF(BC_CORE, BL_ERROR,
                    "failed to locate our ConferenceMember object when setting public conference member values\n");
    }
}

void JoinedConference::ConferenceMemberValuesWriter::setValue(const std::string& key, const std::string& value)
{
    conference_->getScopedMemberValueSetter()->setValue(key, value);
}

// ---- the conference ---------------------------------------------------------------

JoinedConference::JoinedConference(ServerContextBase* serverContext, const CDispatchedMessage& join, bool watchOwnership)
    : JoinedConference(serverContext, join.getValues(), watchOwnership)
{
}

JoinedConference::JoinedConference(ServerContextBase* serverContext, const StringMap& join, bool watchOwnership)
    : Conference(serverContext, ConferenceKey(valueOf(join, "ckey")), ConferenceType(valueOf(join, "conferenceType")),
                 ConferenceKey(valueOf(join, "owner")), decoded(valueOf(join, "conferenceValues")), watchOwnership)
    , alive_(std::make_shared<JoinedConference*>(this))
{
    privateBatch_ = std::make_shared<ScopedConferenceMemberValueSetter>(this, "private");
    publicBatch_ = std::make_shared<ScopedConferenceMemberValueSetter>(this, "public");
    writer_ = std::make_unique<ConferenceMemberValuesWriter>(this);

    AMasterGatewaySessionClient* session = getGatewaySessionClient();
    memberRegistrar_ = std::make_unique<message_dispatcher::CRecipientRegistrar>(&session->getDispatcher());
    ApplicationContextBase* application = serverContext->getApplicationContext();
    ev::ContextInterface* eventLoop = application != nullptr ? application->getEventLoopContext() : nullptr;
    if (eventLoop == nullptr) {
        // The start-up context has no loop to release a batch on.
        BLOG_PRINTF(BC_CORE, BL_WARNING,
                    "JoinedConference -- no event-loop context, the conference [%s] stays inert\n",
                    escapeControlBytes(getKey().toString()).c_str());
        return;
    }
    delegator_ = eventLoop->createCallDelegator();
    if (serverContext->getCallDelegator() == nullptr)
        return;
    inert_ = false;

    batchRelease_ = [this] {
        delegator_->defer([this] {
            privateBatch_.reset();
            publicBatch_.reset();
        });
    };
    batchRelease_();

    std::string pingAddress = "0:0:0";
    if (mrs::CMessageRouterCluster* cluster = session->getMessageRouterCluster())
        pingAddress = cluster->getPingAddress().toString();
    publicBatch_->setValue("ping_address", pingAddress);

    const StringMap publicValues = decoded(valueOf(join, "publicConferenceMemberValues"));
    const StringMap privateValues = decoded(valueOf(join, "privateConferenceMemberValues"));
    ConferenceMemberInfo own(StringMap{{"public_name", valueOf(join, "public_name")},
                                       {"private_name", valueOf(join, "private_name")},
                                       {"localeCode", valueOf(join, "localeCode")},
                                       {"localeName", valueOf(join, "localeName")},
                                       {"userID", valueOf(join, "userID")},
                                       {"gstype", valueOf(join, "gstype")},
                                       {"gsnumber", session->getSessionNumber()},
                                       {"gsstate", "connected"}});
    // Public and private values together, a key in both keeping its public
    // value; merged as maps, since joined texts would spoil the first
    // private key when the public text is empty.
    own.values = publicValues;
    own.values.insert(privateValues.begin(), privateValues.end());
    members_.push_back(std::make_unique<ConferenceMember>(this, own));
    members_.back()->getCapabilityFlags().setWriter(writer_.get());

    privateValues_ = privateValues;

    const std::string key = getKey().toString();
    const std::string& gskey = session->getSessionKey();
    memberRegistrar_->registerRecipient([this](const CDispatchedMessage& m) { return on_Director_ConferenceMembersAdded(m); },
                                        "Director", {{"action", "ConferenceMembersAdded"}, {"ckey", key}}, kPriority,
                                        nullptr);
    memberRegistrar_->registerRecipient(
        [this](const CDispatchedMessage& m) { return on_Director_ConferenceMembersRemoved(m); }, "Director",
        {{"action", "ConferenceMembersRemoved"}, {"ckey", key}}, kPriority, nullptr);
    memberRegistrar_->registerRecipient(
        [this](const CDispatchedMessage& m) { return on_Director_ConferenceMembersStateChanged(m); }, "Director",
        {{"action", "ConferenceMembersStateChanged"}, {"ckey", key}}, kPriority, nullptr);
    memberRegistrar_->registerRecipient(
        [this](const CDispatchedMessage& m) { return on_Director_GotConferenceMemberValues(m); }, "Director",
        {{"action", "GotConferenceMemberValues"}, {"ckey", key}, {"gskey", gskey}}, kPriority, nullptr);

    sendToDirector({{"action", "GetConferenceMembers"}, {"gskey", gskey}, {"ckey", key}});
}

JoinedConference::~JoinedConference()
{
    disconnect_all();
    alive_.reset();
    if (privateBatch_)
        privateBatch_->discard();
    if (publicBatch_)
        publicBatch_->discard();
    members_.clear();
    delegator_.reset();
    memberRegistrar_.reset();
    batchRelease_ = nullptr;
    writer_.reset();
    privateBatch_.reset();
    publicBatch_.reset();
}

AMasterGatewaySessionClient* JoinedConference::getGatewaySessionClient() const
{
    return getServerContext()->getGatewaySessionClient();
}

void JoinedConference::sendToDirector(const StringMap& values) const
{
    // The result is not used; a session that cannot send at all (not logged
    // in) must not stop the conference either.
    try {
        (void)getGatewaySessionClient()->sendMessageToBrain("Director", values, kSendTimeoutMs, true);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_CORE, BL_WARNING, "JoinedConference -- %s not sent -- %s\n",
                    values.count("action") ? values.at("action").c_str() : "", e.what());
    }
}

void JoinedConference::applyPrivate(const StringMap& changes)
{
    for (const auto& [key, value] : changes) {
        if (value.empty())
            privateValues_.erase(key);
        else
            privateValues_[key] = value;
    }
}

ConferenceMember* JoinedConference::findMember(const ClientId& id, int* index) const
{
    for (size_t i = 0; i < members_.size(); ++i) {
        if (members_[i]->getClientId() == id) {
            if (index != nullptr)
                *index = static_cast<int>(i);
            return members_[i].get();
        }
    }
    if (index != nullptr)
        *index = -1;
    return nullptr;
}

ConferenceMember* JoinedConference::getMemberAt(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= members_.size())
        return nullptr;
    return members_[static_cast<size_t>(index)].get();
}

ConferenceMember* JoinedConference::getLocalMember() const
{
    return findMember(conference::readClientId(getGatewaySessionClient()->getSessionNumber()));
}

std::string JoinedConference::getLocalMemberValue(const std::string& key) const
{
    const ConferenceMember* local = getLocalMember();
    return local != nullptr ? local->getValue(key) : std::string();
}

std::shared_ptr<JoinedConference::ScopedConferenceMemberValueSetter> JoinedConference::getScopedMemberValueSetter()
{
    if (publicBatch_)
        return publicBatch_;
    return std::make_shared<ScopedConferenceMemberValueSetter>(this, "public");
}

// ---- the Director's member messages ------------------------------------------------------

bool JoinedConference::on_Director_ConferenceMembersAdded(const CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    const size_t count = conference::boundedCount(message.getValues(), "memberCount");
    const bool fromMemberList = message.getValue("requestAction") == "Director.GetConferenceMembers";
    bool added = false;
    StringMap entry;
    for (size_t i = 0; i < count; ++i) {
        escapedStringToMap(message.getValue("member" + std::to_string(i)), entry);
        const ClientId id = conference::readClientId(valueOf(entry, "gsnumber"));
        if (const ConferenceMember* known = findMember(id)) {
            if (!known->isLocal())
                BLOG_PRINTF(BC_CORE, BL_ERROR, "server notified us of a conference member that we already know about: %s\n",
                            id.toString().c_str());
            continue;
        }
        auto member = std::make_unique<ConferenceMember>(this, ConferenceMemberInfo(entry));
        member->valuesChanged.connect(this, &JoinedConference::onAnyMemberPublicValuesChanged);
        members_.push_back(std::move(member));
        added = true;
        memberAdded.emit(this, static_cast<int>(members_.size()) - 1, fromMemberList);
    }
    if (added)
        membershipChanged.emit(this);
    return true;
}

bool JoinedConference::on_Director_ConferenceMembersRemoved(const CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    const size_t count = conference::boundedCount(message.getValues(), "memberCount");
    std::vector<std::unique_ptr<ConferenceMember>> removed;
    for (size_t i = 0; i < count; ++i) {
        int index = -1;
        if (findMember(conference::readClientId(message.getValue("member" + std::to_string(i))), &index) == nullptr)
            continue;
        memberAboutToBeRemoved.emit(this, index);
        removed.push_back(std::move(members_[static_cast<size_t>(index)]));
        members_.erase(members_.begin() + index);
    }
    if (!removed.empty()) {
        membersRemoved.emit(this);
        membershipChanged.emit(this);
    }
    removed.clear();  // in removal order
    return true;
}

bool JoinedConference::on_Director_ConferenceMembersStateChanged(const CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    const size_t count = conference::boundedCount(message.getValues(), "memberCount");
    bool found = false;
    StringMap entry;
    for (size_t i = 0; i < count; ++i) {
        escapedStringToMap(message.getValue("member" + std::to_string(i)), entry);
        const std::string& stateText = valueOf(entry, "gsstate");
        auto state = conference::parseMemberState(stateText);
        if (!state) {
            BLOG_PRINTF(BC_CORE, BL_ERROR, "unhandled gsstate: '%s'\n", stateText.c_str());
            state = ConferenceMemberState::Disconnected;
        }
        int index = -1;
        ConferenceMember* member = findMember(conference::readClientId(valueOf(entry, "gsnumber")), &index);
        if (member == nullptr)
            continue;
        member->setState(*state);
        found = true;
        memberChanged.emit(this, index);
    }
    if (found)
        membersChanged.emit(this);
    return true;
}

void JoinedConference::onAnyMemberPublicValuesChanged(ConferenceMemberValuesReaderInterface* reader)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    // Every reader connected here is a member of this conference.
    const auto* member = static_cast<const ConferenceMember*>(reader);
    int index = -1;
    if (findMember(member->getClientId(), &index) == nullptr)
        return;
    memberChanged.emit(this, index);
    membersChanged.emit(this);
}

bool JoinedConference::on_Director_GotConferenceMemberValues(const CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    ConferenceMember* local = getLocalMember();
    if (local == nullptr) {
        BLOG_PRINTF(BC_CORE, BL_WARNING, "received public values for ourself, but our member object cannot be found\n");
        return true;
    }
    const StringMap& values = message.getValues();
    if (values.count("public") != 0) {
        local->setValues(decoded(message.getValue("public")), message.getValue("clearExistingPublic") == "1");
        localPublicValuesChanged.emit(local);
    }
    if (values.count("private") != 0) {
        if (message.getValue("clearExistingPrivate") == "1")
            privateValues_.clear();
        const StringMap changes = decoded(message.getValue("private"));
        applyPrivate(changes);
        if (privateValueChanged.connection_count() > 0)
            for (const auto& [key, value] : changes)
                privateValueChanged.emit(this, key, value);
        privateValuesChanged.emit(this);
    }
    return true;
}
