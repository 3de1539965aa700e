// User actions of the chat, file offer and prompt controllers: a named action
// with an observable state, an availability made of inputs and a table of
// texts per state and role. A momentary action is idle until its controller
// starts it and idle again, with an outcome, when the controller finishes it.
// Everything here lives on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "misc/util/State.h"
#include "misc/util/sigslot.h"

class CPath;

enum MomentaryActionState : int32_t {
    Idle = 0,
    Running = 1,
};

// Which text of an action an entry of its text table holds. Any other
// number is stored the same way; only role 3 never notifies.
enum TextRole : int32_t {
    Caption = 0,
    Description = 2,
};

inline constexpr int32_t kSilentTextRole = 3;

// The state key whose texts stand in for every state without its own.
inline constexpr int32_t AnyState = static_cast<int32_t>(0xeffffffeu);

// The outcome of one run.
struct DetailedError {
    DetailedError() = default;
    // Success exactly when the text is absent or empty.
    DetailedError(const char* text) // NOLINT: built from a bare text on purpose
        : success(text == nullptr || *text == '\0')
        , message(text ? text : "")
    {
    }
    DetailedError(const std::string& text) // NOLINT: as above
        : success(text.empty())
        , message(text)
    {
    }

    bool success = true;
    std::string message;
    std::string details;
};

template <class S>
class ActionBase : public sigslot::has_slots<ActionBase<S>> {
public:
    using StateKey = int32_t;
    using Texts = std::map<int32_t, std::string>;

    explicit ActionBase(const std::string& name);
    ~ActionBase() override;
    ActionBase(const ActionBase&) = delete;
    ActionBase& operator=(const ActionBase&) = delete;

    // Passes its arguments to doPerform; nothing in the program calls it.
    virtual bool perform(const std::vector<std::string>& arguments);
    virtual bool doPerform(const std::vector<std::string>& arguments);
    // The value and reason of the action's own input to its availability.
    virtual void setAvailability(Availability value, const std::string& reason);
    // That input's value, not the combined availability.
    virtual Availability getAvailability();
    // Renames the action and its four states; emits nothing.
    virtual void setName(const std::string& name);

    const std::string& getName() const { return name_; }

    // The text under the state and role, else the one under AnyState, else
    // the empty text.
    const std::string& findText(int32_t stateKey, int32_t role) const;
    // Stores the text; true when it differs from what findText gave before.
    // With notify, a difference emits changed.
    bool setText(int32_t stateKey, int32_t role, const std::string& text, bool notify);
    // All entries, then changed once when a text other than role 3 differed.
    void setTexts(int32_t stateKey, const Texts& texts);
    void setTexts(const Texts& texts) { setTexts(AnyState, texts); }

    // Emitted when the state value or a notifying text changes.
    sigslot::signal<ActionBase<S>*> changed;
    // Emitted when the action is set to a state with an unsuccessful outcome.
    sigslot::signal<ActionBase<S>*, const DetailedError&> failed;
    // Kept for whoever presents actions; nothing in the program emits them.
    sigslot::signal<ActionBase<S>*, const std::string&> spareTextSignal;
    sigslot::signal<ActionBase<S>*> spareActionSignal;
    sigslot::signal<> spareSignal;

private:
    std::string name_;
    std::map<int32_t, Texts> texts_;

public:
    StateSimple<S> state;
    // The lowest of its inputs: defaultAvailability, busyAvailability, then
    // whatever the controller and a throttle add.
    AvailabilityStateComposite availability;

protected:
    StateSimple<Availability> defaultAvailability;
    StateSimple<Availability> busyAvailability;

private:
    void onStateValue(S value);
};

class MomentaryActionBase : public ActionBase<MomentaryActionState> {
public:
    explicit MomentaryActionBase(const std::string& name);
    ~MomentaryActionBase() override;

    // Idle to Running; ignored while running.
    void start();
    // Running to Idle with the outcome; ignored while idle.
    void finish(const DetailedError& error);
    void setState(MomentaryActionState value, const DetailedError& error);
    void setBusy(bool busy);

    // The outcome of the last run, reset by start.
    bool lastSuccess() const { return lastSuccess_; }
    const std::string& lastMessage() const { return lastMessage_; }
    const std::string& lastDetails() const { return lastDetails_; }

    // Emitted when finish reports success.
    sigslot::signal<MomentaryActionBase*> succeeded;

private:
    bool lastSuccess_ = true;
    std::string lastMessage_;
    std::string lastDetails_;
};

// An action owned by a controller, which stores itself in `controller`
// right after constructing it.
template <class Controller, class Base>
class MomentaryAction : public Base {
public:
    explicit MomentaryAction(const std::string& name)
        : Base(name)
    {
    }

    Controller* controller = nullptr;
};

class SendChatActionBase : public MomentaryActionBase {
public:
    using MomentaryActionBase::MomentaryActionBase;
    virtual void sendChat(const std::string& text) = 0;
    virtual void notifyTyping() = 0;
};

class OfferFilesActionBase : public MomentaryActionBase {
public:
    using MomentaryActionBase::MomentaryActionBase;
    virtual void offerFiles(const std::vector<CPath>& files) = 0;
    virtual void offerFile(const CPath& file) = 0;
};

extern template class ActionBase<MomentaryActionState>;
