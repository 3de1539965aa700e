// Capability flags: one observable availability per named capability of a
// conference member, read from the member's values "cap_<name>" (the digit
// 0 to 3) and "capnote_<name>" (a packed translatable note). Every member
// owns a set: the five common flags, or for a support customer ("sdcust")
// those five and 32 more.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conference/ConferenceMemberValues.h"
#include "misc/util/State.h"
#include "misc/util/sigslot.h"

class CapabilityFlag : public StateBase<Availability>, public sigslot::has_slots<CapabilityFlag> {
public:
    static constexpr const char* kStateSuffix = ":capflag";

    CapabilityFlag(std::string flagName, ConferenceMemberValuesReaderInterface* reader,
                   ConferenceMemberValuesWriterInterface* writer);
    // A flag of a set: the set hears the reader once for all its flags and
    // hands each flag the changes of its own two keys.
    struct RoutedBySet {};
    CapabilityFlag(std::string flagName, ConferenceMemberValuesReaderInterface* reader,
                   ConferenceMemberValuesWriterInterface* writer, RoutedBySet);
    ~CapabilityFlag() override;

    // Follows a new reader (null: none) and recomputes at once.
    void setReader(ConferenceMemberValuesReaderInterface* reader);
    // Stored only; the flags never publish.
    void setWriter(ConferenceMemberValuesWriterInterface* writer)
    {
        if (writer != writer_)
            writer_ = writer;
    }

    // known: whether the value came from the member at the last computation.
    Availability value(bool* known = nullptr) const override;
    std::string reason() const override { return note_; }
    void print(const std::string& indent, const std::string& suffix) const override;

    const std::string& getFlagName() const { return flagName_; }
    const std::string& getValueKey() const { return valueKey_; }
    const std::string& getNoteKey() const { return noteKey_; }
    // Its set passes its reader's changes on (until setReader is called).
    bool isRoutedBySet() const { return routed_; }
    // The set's call for a change of one of this flag's keys.
    void onOwnKeyChanged() { recompute(); }
    ConferenceMemberValuesReaderInterface* getReader() const { return reader_; }
    ConferenceMemberValuesWriterInterface* getWriter() const { return writer_; }

    // "0" to "3" exactly; anything else is hidden (and logged).
    static Availability parseAvailability(const std::string& text, const std::string& flagName);

private:
    void onReaderValueChanged(ConferenceMemberValuesReaderInterface* reader, const std::string& key,
                              const std::string& value);
    void computeValue();
    std::string computeNote() const;
    void recompute();

    std::string flagName_;
    std::string valueKey_;  // "cap_" + name
    std::string noteKey_;   // "capnote_" + name
    ConferenceMemberValuesReaderInterface* reader_ = nullptr;
    ConferenceMemberValuesWriterInterface* writer_ = nullptr;
    Availability currentValue_ = AvailabilityNone;
    bool valueFromMember_ = false;
    std::string note_;
    std::string lastValueText_ = "0";
    bool routed_ = false;
};

namespace capflags {

inline constexpr std::array<const char*, 5> kCommonNames = {
    "send_chat", "receive_chat", "chat_send_file", "push_url", "receive_prompts",
};

// The support customer's own flags, after the common ones.
inline constexpr std::array<const char*, 32> kCustomerNames = {
    "web_elevate",       "elevate",          "screen_sharing",
    "nstv_control",      "secure_prompts",   "app_sharing",
    "whiteboard",        "virtual_pointer",  "reverse_connect",
    "file_system",       "remote_shell",     "ip_tunnel",
    "tcp_tunnel",        "system_info",      "callback_button",
    "pin",               "pin_passive",      "privacy",
    "privacy_display",   "privacy_input",    "clipboard",
    "clipboard_auto",    "virtual_smart_card", "console_lockable",
    "logout_user",       "nudge",            "registry_access",
    "rdp_active",        "inject_credentials", "has_linked_token",
    "screen_sharing_web_browser", "special_actions",
};

// N flags built from a name table, in table order (and destroyed in reverse).
template <size_t N>
struct FlagArray {
    template <size_t... I>
    FlagArray(const std::array<const char*, N>& names, ConferenceMemberValuesReaderInterface* reader,
              ConferenceMemberValuesWriterInterface* writer, std::index_sequence<I...>)
        : flags{{CapabilityFlag(names[I], reader, writer, CapabilityFlag::RoutedBySet())...}}
    {
    }
    FlagArray(const std::array<const char*, N>& names, ConferenceMemberValuesReaderInterface* reader,
              ConferenceMemberValuesWriterInterface* writer)
        : FlagArray(names, reader, writer, std::make_index_sequence<N>())
    {
    }
    std::array<CapabilityFlag, N> flags;
};

}  // namespace capflags

class CapabilityFlagsCommon : public sigslot::has_slots<CapabilityFlagsCommon> {
public:
    CapabilityFlagsCommon(ConferenceMemberValuesReaderInterface* reader, ConferenceMemberValuesWriterInterface* writer);
    virtual ~CapabilityFlagsCommon();
    CapabilityFlagsCommon(const CapabilityFlagsCommon&) = delete;
    CapabilityFlagsCommon& operator=(const CapabilityFlagsCommon&) = delete;

    void setWriter(ConferenceMemberValuesWriterInterface* writer);

    // Every flag of the set: the common five, then a derived set's own.
    const std::vector<CapabilityFlag*>& getFlags() const { return flags_; }
    // The flag of that name, or null.
    CapabilityFlag* find(const std::string& name) const;
    ConferenceMemberValuesReaderInterface* getReader() const { return reader_; }
    ConferenceMemberValuesWriterInterface* getWriter() const { return writer_; }

    CapabilityFlag& sendChat() { return common_.flags[0]; }
    CapabilityFlag& receiveChat() { return common_.flags[1]; }
    CapabilityFlag& chatSendFile() { return common_.flags[2]; }
    CapabilityFlag& pushUrl() { return common_.flags[3]; }
    CapabilityFlag& receivePrompts() { return common_.flags[4]; }

protected:
    void appendFlag(CapabilityFlag* flag);

private:
    void onReaderValueChanged(ConferenceMemberValuesReaderInterface* reader, const std::string& key,
                              const std::string& value);

    capflags::FlagArray<capflags::kCommonNames.size()> common_;
    std::vector<CapabilityFlag*> flags_;
    // Both keys of every flag the set routes to.
    std::unordered_map<std::string, CapabilityFlag*> byKey_;
    ConferenceMemberValuesReaderInterface* reader_;
    ConferenceMemberValuesWriterInterface* writer_;
};

class VODCapabilityFlags : public CapabilityFlagsCommon {
public:
    VODCapabilityFlags(ConferenceMemberValuesReaderInterface* reader, ConferenceMemberValuesWriterInterface* writer);
    ~VODCapabilityFlags() override;

private:
    capflags::FlagArray<capflags::kCustomerNames.size()> customer_;
};
