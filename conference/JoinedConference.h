// The conference this client has joined: the member list (the client's own
// member first), the Director's member messages, the client's private member
// values, and its own member values published back in batches: every value
// set while the creating handler runs leaves in one "SetConferenceMemberValues"
// on the next main-loop turn, later ones each in a message of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conference/Conference.h"
#include "conference/ConferenceMember.h"
#include "conference/ConferenceMemberValues.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/State.h"
#include "misc/util/sigslot.h"

class AMasterGatewaySessionClient;

namespace message_dispatcher {
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher

// Collects values and publishes them when it goes.
class ScopedValueSetterInterface {
public:
    ScopedValueSetterInterface() = default;
    ScopedValueSetterInterface(const ScopedValueSetterInterface&) = delete;
    ScopedValueSetterInterface& operator=(const ScopedValueSetterInterface&) = delete;
    virtual ~ScopedValueSetterInterface() = default;

    virtual void setValue(const std::string& key, const std::string& value) = 0;
    void clearValue(const std::string& key) { setValue(key, std::string()); }
    virtual void discard() = 0;
};

class JoinedConference : public Conference, public sigslot::has_slots<JoinedConference> {
public:
    static constexpr int32_t kPriority = 0;
    static constexpr int kSendTimeoutMs = 10000;

    // One scope's pending values ("public": the client's own member,
    // "private": the private values); sent, then applied here, when the last
    // reference goes. Values equal to what the scope holds are not sent.
    class ScopedConferenceMemberValueSetter : public ScopedValueSetterInterface {
    public:
        ScopedConferenceMemberValueSetter(JoinedConference* conference, std::string scope);
        ~ScopedConferenceMemberValueSetter() override;

        void setValue(const std::string& key, const std::string& value) override;
        void discard() override { pending_.clear(); }

        const std::string& getScope() const { return scope_; }
        const StringMap& getPending() const { return pending_; }

    private:
        JoinedConference* conference_;
        std::weak_ptr<JoinedConference*> alive_;
        std::string scope_;
        StringMap pending_;
    };

    // The writer the client's own capability flags hold.
    class ConferenceMemberValuesWriter final : public ConferenceMemberValuesWriterInterface {
    public:
        explicit ConferenceMemberValuesWriter(JoinedConference* conference)
            : conference_(conference)
            , canWrite_(true, "const true")
        {
        }
        const StateBase<bool>* canWriteState() const override { return &canWrite_; }
        void setValue(const std::string& key, const std::string& value) override;

    private:
        JoinedConference* conference_;
        StateConstant<bool> canWrite_;
    };

    // join: the Director's join message (or a membership entry of the same
    // keys). Inert, with no members and nothing sent, while the dispatcher
    // has no default delegator or the application has no event loop.
    JoinedConference(ServerContextBase* serverContext, const message_dispatcher::CDispatchedMessage& join,
                     bool watchOwnership);
    JoinedConference(ServerContextBase* serverContext, const StringMap& join, bool watchOwnership);
    ~JoinedConference() override;

    sigslot::signal<JoinedConference*, int, bool> memberAdded;  // index, fromMemberList
    sigslot::signal<JoinedConference*, int> memberChanged;
    sigslot::signal<JoinedConference*> membersChanged;
    sigslot::signal<JoinedConference*, int> memberAboutToBeRemoved;
    sigslot::signal<JoinedConference*> membersRemoved;
    sigslot::signal<JoinedConference*> membershipChanged;
    sigslot::signal<JoinedConference*> membershipEnding;
    sigslot::signal<JoinedConference*, const std::string, const std::string> privateValueChanged;
    sigslot::signal<JoinedConference*> privateValuesChanged;
    sigslot::signal<ConferenceMember*> localPublicValuesChanged;

    // index: the position, or -1 when none matches.
    ConferenceMember* findMember(const ClientId& id, int* index = nullptr) const;
    // Null outside the list.
    ConferenceMember* getMemberAt(int index) const;
    int getMemberCount() const { return static_cast<int>(members_.size()); }
    ConferenceMember* getLocalMember() const;
    std::string getLocalMemberValue(const std::string& key) const;
    std::string getChatTranslationLanguages() const { return getConferenceValue("chat_translation_languages", ""); }
    AMasterGatewaySessionClient* getGatewaySessionClient() const;
    // The public batch setter while the batch lasts, else a fresh one.
    std::shared_ptr<ScopedConferenceMemberValueSetter> getScopedMemberValueSetter();
    ConferenceMemberValuesWriterInterface* getValuesWriter() const { return writer_.get(); }
    const StringMap& getPrivateValues() const { return privateValues_; }
    bool isInert() const { return inert_; }
    bool isBatching() const { return publicBatch_ != nullptr; }

    bool on_Director_ConferenceMembersAdded(const message_dispatcher::CDispatchedMessage& message);
    bool on_Director_ConferenceMembersRemoved(const message_dispatcher::CDispatchedMessage& message);
    bool on_Director_ConferenceMembersStateChanged(const message_dispatcher::CDispatchedMessage& message);
    bool on_Director_GotConferenceMemberValues(const message_dispatcher::CDispatchedMessage& message);
    void onAnyMemberPublicValuesChanged(ConferenceMemberValuesReaderInterface* reader);

private:
    void sendToDirector(const StringMap& values) const;
    void applyPrivate(const StringMap& changes);

    std::vector<std::unique_ptr<ConferenceMember>> members_;
    StringMap privateValues_;
    std::shared_ptr<ScopedConferenceMemberValueSetter> privateBatch_;
    std::shared_ptr<ScopedConferenceMemberValueSetter> publicBatch_;
    std::unique_ptr<ConferenceMemberValuesWriter> writer_;
    std::function<void()> batchRelease_;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> memberRegistrar_;
    std::unique_ptr<CallDelegator> delegator_;
    // Setters outliving the conference find it gone.
    std::shared_ptr<JoinedConference*> alive_;
    bool inert_ = true;
};
