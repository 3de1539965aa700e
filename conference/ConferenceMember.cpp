#include "conference/ConferenceMember.h"

#include <algorithm>

#include "conference/JoinedConference.h"
#include "logging/blog.h"
#include "misc/util/string_utils.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CRecipientRegistrar.h"
#include "session/ServerContextBase.h"

namespace conference {

std::optional<ConferenceMemberType> parseMemberType(const std::string& text)
{
    for (size_t i = 0; i < kMemberTypeTexts.size(); ++i)
        if (text == kMemberTypeTexts[i])
            return static_cast<ConferenceMemberType>(i);
    return std::nullopt;
}

const char* memberTypeText(ConferenceMemberType type)
{
    const auto i = static_cast<size_t>(type);
    return i < kMemberTypeTexts.size() ? kMemberTypeTexts[i] : "";
}

std::optional<ConferenceMemberState> parseMemberState(const std::string& text)
{
    if (text == "disconnected")
        return ConferenceMemberState::Disconnected;
    if (text == "connected")
        return ConferenceMemberState::Connected;
    return std::nullopt;
}

int32_t readNumber(const std::string& text) { return ClientId::fromString(text).value(); }

ClientId readClientId(const std::string& text) { return ClientId::fromString(text); }

size_t boundedCount(const StringMap& values, const std::string& countKey)
{
    const auto it = values.find(countKey);
    if (it == values.end())
        return 0;
    const int32_t count = readNumber(it->second);
    if (count <= 0)
        return 0;
    // A forged count costs no more than the entries that came with it.
    return std::min(static_cast<size_t>(count), values.size());
}

}  // namespace conference

// ---- the record -------------------------------------------------------------------

namespace {

const std::string& valueOf(const StringMap& map, const std::string& key)
{
    static const std::string empty;
    const auto it = map.find(key);
    return it == map.end() ? empty : it->second;
}

}  // namespace

ConferenceMemberInfo::ConferenceMemberInfo(const StringMap& record)
    : id(conference::readClientId(valueOf(record, "gsnumber")))
    , privateName(valueOf(record, "private_name"))
    , publicName(valueOf(record, "public_name"))
    , localeCode(valueOf(record, "localeCode"))
    , localeName(valueOf(record, "localeName"))
    , chatLocaleCode(valueOf(record, "chatLocaleCode"))
    , chatLocaleName(valueOf(record, "chatLocaleName"))
    , userId(conference::readNumber(valueOf(record, "userID")))
{
    const std::string& typeText = valueOf(record, "gstype");
    if (const auto parsed = conference::parseMemberType(typeText))
        type = *parsed;
    else
        BLOG_PRINTF(BC_REP_CORE, BL_ERROR, "unhandled gstype: '%s'\n", escapeControlBytes(typeText).c_str());
    const std::string& stateText = valueOf(record, "gsstate");
    if (const auto parsed = conference::parseMemberState(stateText))
        state = *parsed;
    else
        BLOG_PRINTF(BC_REP_CORE, BL_ERROR, "unhandled gsstate: '%s'\n", escapeControlBytes(stateText).c_str());
    escapedStringToMap(valueOf(record, "values"), values);
}

const std::string& ConferenceMemberInfo::getValue(const std::string& key) const { return valueOf(values, key); }

// ---- the member ---------------------------------------------------------------------

ConferenceMember::ConferenceMember(JoinedConference* conference, const ConferenceMemberInfo& info)
    : conference_(conference)
    , info_(info)
    , canRead_(true, "cmv-canRead")
{
    AMasterGatewaySessionClient* session = conference_->getGatewaySessionClient();
    const std::string& ownNumber = session->getSessionNumber();
    if (!ownNumber.empty())
        isLocal_ = !info_.id.isNull() && info_.id == conference::readClientId(ownNumber);
    else
        isLocal_ = info_.id.isNull();

    if (info_.type == ConferenceMemberType::SDCust)
        flags_ = std::make_unique<VODCapabilityFlags>(this, nullptr);
    else
        flags_ = std::make_unique<CapabilityFlagsCommon>(this, nullptr);

    registrar_ = std::make_unique<message_dispatcher::CRecipientRegistrar>(&session->getDispatcher());

    const ServerContextBase* context = conference_->getServerContext();
    auto addBadge = [&](int32_t number) {
        if (const ClientBadge* badge = context->findByKey(number))
            badges_.push_back(badge);
    };
    switch (info_.type) {
    case ConferenceMemberType::Rep:
        addBadge(2);
        if (isInvitedUser())
            addBadge(4);
        break;
    case ConferenceMemberType::SDCust:
        addBadge(5);
        if (isAuthenticated())
            addBadge(6);
        break;
    case ConferenceMemberType::PDCust:
        addBadge(7);
        break;
    default:
        break;
    }

    registrar_->registerRecipient(
        [this](const message_dispatcher::CDispatchedMessage& m) { return on_Director_GotPublicConferenceMemberValues(m); },
        "Director",
        {{"action", "GotPublicConferenceMemberValues"},
         {"ckey", conference_->getKey().toString()},
         {"their_gsnumber", info_.id.toString()}},
        kPriority, nullptr);

    // The record's values go in through the same road as later updates, so
    // the member's observers hear them too.
    const StringMap initial = std::move(info_.values);
    info_.values.clear();
    setValues(initial, true);
}

ConferenceMember::~ConferenceMember()
{
    registrar_.reset();
    flags_.reset();
}

const std::string& ConferenceMember::getDisplayName() const
{
    const ConferenceMember* local = conference_->getLocalMember();
    if (local != nullptr && local->getType() == ConferenceMemberType::Rep)
        return info_.privateName;
    return getPublicName();
}

void ConferenceMember::setValues(const StringMap& changes, bool clear)
{
    if (clear)
        info_.values.clear();
    for (const auto& [key, value] : changes) {
        if (value.empty())
            info_.values.erase(key);
        else
            info_.values[key] = value;
    }
    if (valueChanged.connection_count() > 0)
        for (const auto& [key, value] : changes)
            valueChanged.emit(this, key, value);
    valuesChanged.emit(this);
}

bool ConferenceMember::isInvitedUser() const
{
    return info_.type == ConferenceMemberType::Rep && getValue("invited_user") == "1";
}

bool ConferenceMember::isAuthenticated() const
{
    switch (info_.type) {
    case ConferenceMemberType::Rep:
        return !isInvitedUser();
    case ConferenceMemberType::SDCust:
        return conference_->getConferenceValue("authenticated_customer", "") == "1";
    default:
        return false;
    }
}

bool ConferenceMember::on_Director_GotPublicConferenceMemberValues(const message_dispatcher::CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    StringMap changes;
    escapedStringToMap(message.getValue("values"), changes);
    setValues(changes, message.getValue("clearExisting") == "1");
    return true;
}
