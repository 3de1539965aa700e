// One participant of the joined conference: the member record the Director
// sent, its connection state, its public values (which its capability flags
// follow), its badges and the client's own notes about it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conference/CapabilityFlags.h"
#include "conference/ClientBadge.h"
#include "conference/ConferenceMemberValues.h"
#include "conference/LocalValues.h"
#include "misc/util/OpaqueType.h"
#include "misc/util/State.h"
#include "misc/util/escaped_map.h"

class JoinedConference;

namespace message_dispatcher {
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher

using ClientId = OpaqueType<int, ClientIdTag>;

enum class ConferenceMemberType : int32_t {
    None = 0,
    Rep = 1,
    SDCust = 2,
    PDCust = 3,
    PushAgent = 4,
    RepVproAgent = 5,
};

enum class ConferenceMemberState : int32_t {
    Disconnected = 0,
    Connected = 1,
};

namespace conference {

inline constexpr std::array<const char*, 6> kMemberTypeTexts = {
    "", "rep", "sdcust", "pdcust", "push_agent", "rep_vpro_agent",
};

// Exact match (letter case counts); none for any other text.
std::optional<ConferenceMemberType> parseMemberType(const std::string& text);
const char* memberTypeText(ConferenceMemberType type);
// "disconnected" and "connected"; none for any other text.
std::optional<ConferenceMemberState> parseMemberState(const std::string& text);

// A decimal number read as an input stream reads an int: 0 when there is none.
int32_t readNumber(const std::string& text);
// A member number: unset for the empty text.
ClientId readClientId(const std::string& text);
// The number of entries a counted list of the message may hold: its count
// key's number, but never more than the message has values.
size_t boundedCount(const StringMap& values, const std::string& countKey);

}  // namespace conference

// A member record as the Director sends it.
struct ConferenceMemberInfo {
    ConferenceMemberInfo() = default;
    // Never fails; unknown "gstype" and "gsstate" texts are logged and read as 0.
    explicit ConferenceMemberInfo(const StringMap& record);

    // The value, or the empty text.
    const std::string& getValue(const std::string& key) const;

    ClientId id;
    ConferenceMemberType type = ConferenceMemberType::None;
    std::string privateName;
    std::string publicName;
    std::string localeCode;
    std::string localeName;
    std::string chatLocaleCode;
    std::string chatLocaleName;
    int32_t userId = 0;
    ConferenceMemberState state = ConferenceMemberState::Disconnected;
    StringMap values;
};

class ConferenceMemberBase {
public:
    ConferenceMemberBase() = default;
    ConferenceMemberBase(const ConferenceMemberBase&) = delete;
    ConferenceMemberBase& operator=(const ConferenceMemberBase&) = delete;
    virtual ~ConferenceMemberBase() = default;

    virtual ClientId getClientId() const = 0;
    virtual const std::string& getPublicName() const = 0;
    virtual const std::string& getDisplayName() const = 0;
};

class ConferenceMember : public ConferenceMemberBase,
                         public LocalValues,
                         public ConferenceMemberValuesReaderInterface {
public:
    static constexpr int32_t kPriority = 100;

    ConferenceMember(JoinedConference* conference, const ConferenceMemberInfo& info);
    ~ConferenceMember() override;

    ClientId getClientId() const override { return info_.id; }
    const std::string& getPublicName() const override { return info_.publicName; }
    // The private name while this client is a representative, else the public one.
    const std::string& getDisplayName() const override;

    // Public values (the client's own notes: LocalValues::getValue).
    const StateBase<bool>* canReadState() const override { return &canRead_; }
    const std::string& getValue(const std::string& key) const override { return info_.getValue(key); }

    // Applies changes (empty value: removed), clearing first when asked;
    // announces every entry given, changed or not, then the batch.
    void setValues(const StringMap& changes, bool clear);

    bool isInvitedUser() const;
    bool isAuthenticated() const;

    JoinedConference* getConference() const { return conference_; }
    const ConferenceMemberInfo& getInfo() const { return info_; }
    ConferenceMemberType getType() const { return info_.type; }
    ConferenceMemberState getState() const { return info_.state; }
    void setState(ConferenceMemberState state) { info_.state = state; }
    bool isLocal() const { return isLocal_; }
    const std::vector<const ClientBadge*>& getBadges() const { return badges_; }
    CapabilityFlagsCommon& getCapabilityFlags() { return *flags_; }
    const CapabilityFlagsCommon& getCapabilityFlags() const { return *flags_; }

    bool on_Director_GotPublicConferenceMemberValues(const message_dispatcher::CDispatchedMessage& message);

private:
    JoinedConference* conference_;
    ConferenceMemberInfo info_;
    StateConstant<bool> canRead_;
    bool isLocal_ = false;
    std::vector<const ClientBadge*> badges_;
    std::unique_ptr<CapabilityFlagsCommon> flags_;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar_;
};
