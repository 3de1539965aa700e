// Capability flags over a reader of the test's own: values, the known flag,
// notes, what is announced, and the two sets' names and order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conference/CapabilityFlags.h"
#include "conference/ConferenceMember.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"

namespace {

// Tests fill the values map directly for a silent starting state, and call set() when the flags
// should hear of a change.
class FakeReader : public ConferenceMemberValuesReaderInterface {
public:
    StateSimple<bool> canRead{true, "canRead"};
    StringMap values;

    const StateBase<bool>* canReadState() const override { return &canRead; }
    const std::string& getValue(const std::string& key) const override
    {
        // The interface returns a reference, so a missing key needs an empty string that outlives
        // the call.
        static const std::string empty;
        const auto it = values.find(key);
        return it == values.end() ? empty : it->second;
    }
    void set(const std::string& key, const std::string& value)
    {
        // An empty value means the key is no longer reported, so it is erased, yet the signal
        // below still goes out with the empty text.
        if (value.empty())
            values.erase(key);
        else
            values[key] = value;
        // Emitted after the map is updated, because a listener that reads the value back must find
        // the new one.
        valueChanged.emit(this, key, value);
    }
};

// Only the pointer's identity is tested, so written values are dropped.
class FakeWriter : public ConferenceMemberValuesWriterInterface {
public:
    const StateBase<bool>* canWriteState() const override { return &stateConstTrue; }
    void setValue(const std::string&, const std::string&) override {}
};

// Both signals go into one list, which lets a test check their order as well as their content: the
// value line comes before the change line.
struct FlagLog : sigslot::has_slots<FlagLog> {
    std::vector<std::string> lines;
    void onValue(Availability a) { lines.push_back("value " + std::to_string(a)); }
    void onChange(StateBase<Availability>::Change c)
    {
        // A change of value and note together reads "change v r [old->new]", where the bracket
        // holds the notes and not the values.
        lines.push_back(std::string("change") + (c.valueChanged ? " v" : "") + (c.reasonChanged ? " r" : "") + " [" +
                        c.oldReason + "->" + c.newReason + "]");
    }
    // Called after the flag is constructed, so the log holds only what later changes announce.
    void attach(CapabilityFlag& flag)
    {
        flag.valueSignal.connect(this, &FlagLog::onValue);
        flag.changeSignal.connect(this, &FlagLog::onChange);
    }
};

}  // namespace

TEST(CapabilityFlag, FollowsItsTwoMemberValues)
{
    // Declared before the flag and so destroyed after it, since the flag is connected to the
    // reader's signal.
    FakeReader reader;
    reader.values["cap_send_chat"] = "3";
    CapabilityFlag flag("send_chat", &reader, nullptr);
    EXPECT_EQ(flag.name(), "send_chat:capflag");
    FlagLog log;
    log.attach(flag);

    // The steps run in order on one flag and each starts from the state the last one left, so
    // inserting or moving a step changes what the following ones must expect.
    struct Step {
        const char* name;
        std::function<void()> act;
        Availability value;
        bool known;
        const char* note;
        std::vector<std::string> signals;
    };
    // The note travels as the packed text made by EX_TR, while the flag's reason is the readable
    // "Not now".
    const std::string packed = EX_TR("Not now");
    // Value texts "0" to "3" map to the availabilities 0 to 3. When "3" disappears the flag falls
    // to 1, disabled, and is no longer known, whereas a reported "0" is hidden and known.
    // Repeating a value or changing another key, even one that begins with this flag's key,
    // announces nothing.
    const std::vector<Step> steps = {
        {"reported at construction", [] {}, AvailabilityFull, true, "", {}},
        {"no longer reported", [&] { reader.set("cap_send_chat", ""); }, AvailabilityDisabled, false, "",
         {"value 1", "change v [->]"}},
        {"hidden", [&] { reader.set("cap_send_chat", "0"); }, AvailabilityNone, true, "",
         {"value 0", "change v [->]"}},
        {"busy", [&] { reader.set("cap_send_chat", "2"); }, AvailabilityPartial, true, "", {"value 2", "change v [->]"}},
        {"note only", [&] { reader.set("capnote_send_chat", packed); }, AvailabilityPartial, true, "Not now",
         {"change r [->Not now]"}},
        {"same value again", [&] { reader.set("cap_send_chat", "2"); }, AvailabilityPartial, true, "Not now", {}},
        {"other keys", [&] {
             reader.set("cap_receive_chat", "0");
             reader.set("public_name", "x");
             reader.set("cap_send_chat_x", "0");
         },
         AvailabilityPartial, true, "Not now", {}},
        // The can-read state alone recomputes nothing.
        {"unreadable, unseen", [&] { reader.canRead.setValue(false); }, AvailabilityPartial, true, "Not now", {}},
        {"unreadable at the next change", [&] { reader.set("capnote_send_chat", packed); }, AvailabilityDisabled,
         false, "", {"value 1", "change v r [Not now->]"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        log.lines.clear();
        step.act();
        // Preset to the opposite of the expected result, so the check fails if value() leaves it
        // unwritten.
        bool known = !step.known;
        EXPECT_EQ(flag.value(&known), step.value);
        EXPECT_EQ(known, step.known);
        EXPECT_EQ(flag.reason(), step.note);
        EXPECT_EQ(log.lines, step.signals);
    }
}

TEST(CapabilityFlag, BadTextsAreHiddenAndLoggedEachTime)
{
    // The whole text must be a single digit from 0 to 3: a leading space or a second digit makes
    // it bad. The empty text is the contrast case, since it stands for a missing value and not for
    // a bad one.
    for (const char* text : {"4", "yes", " 3", "33", ""}) {
        SCOPED_TRACE(text);
        LogCapture log({{BC_NONE, BL_ERROR}});
        FakeReader reader;
        CapabilityFlag flag("push_url", &reader, nullptr);
        // A good value goes first, so that the flag has a last text to fall back on when the empty
        // case removes the key.
        reader.set("cap_push_url", "3");
        reader.set("cap_push_url", text);
        bool known = false;
        const Availability value = flag.value(&known);
        const std::string line = std::string("returning eHidden for bad value [") + text +
                                 "] for capability flag [cap_push_url]";
        if (std::string(text).empty()) {
            // Empty: not reported; the last text "3" shows as disabled.
            EXPECT_EQ(value, AvailabilityDisabled);
            EXPECT_FALSE(known);
            continue;
        }
        EXPECT_EQ(value, AvailabilityNone);
        EXPECT_TRUE(known);
        EXPECT_EQ(log.count(BC_NONE, BL_ERROR, line), 1u);
        // The bad text is the fallback now: read again, logged again.
        reader.set("cap_push_url", "");
        // A fallback of "3" would show as disabled, but the bad text is parsed again and gives
        // hidden. Only the known flag tells this apart from the bad value while it was still
        // reported.
        EXPECT_EQ(flag.value(&known), AvailabilityNone);
        EXPECT_FALSE(known);
        EXPECT_EQ(log.count(BC_NONE, BL_ERROR, line), 2u);
    }
}

TEST(CapabilityFlag, ReaderChanges)
{
    FakeReader reader;
    reader.values = {{"cap_nudge", "3"}, {"capnote_nudge", "note"}};
    // A flag that never had a reader is hidden. The second flag below, which loses its reader
    // after seeing "3", becomes disabled instead.
    CapabilityFlag never("nudge", nullptr, nullptr);
    bool known = true;
    EXPECT_EQ(never.value(&known), AvailabilityNone);
    EXPECT_FALSE(known);

    CapabilityFlag flag("nudge", &reader, nullptr);
    EXPECT_EQ(flag.reason(), "note");
    FlagLog log;
    log.attach(flag);
    // Setting the reader it already has must announce nothing.
    flag.setReader(&reader);
    EXPECT_TRUE(log.lines.empty());
    flag.setReader(nullptr);
    EXPECT_EQ(flag.value(&known), AvailabilityDisabled);
    EXPECT_FALSE(known);
    EXPECT_EQ(flag.reason(), "");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"value 1", "change v r [note->]"}));
    // The flag has to disconnect from the old reader when it lets go of it, or the change to "0"
    // below would still reach it.
    EXPECT_EQ(reader.valueChanged.connection_count(), 0u);
    log.lines.clear();
    reader.set("cap_nudge", "0");
    EXPECT_TRUE(log.lines.empty());
}

TEST(CapabilityFlagSets, NamesOrderAndWriters)
{
    // The customer set begins with the common flags in the same order and then adds 32 of its own,
    // 37 in all. The comparison is by position, so a new flag must be added here at the same place
    // as in the set.
    const std::vector<std::string> common = {"send_chat", "receive_chat", "chat_send_file", "push_url",
                                             "receive_prompts"};
    std::vector<std::string> customer = common;
    for (const char* name :
         {"web_elevate",      "elevate",        "screen_sharing",  "nstv_control",       "secure_prompts",
          "app_sharing",      "whiteboard",     "virtual_pointer", "reverse_connect",    "file_system",
          "remote_shell",     "ip_tunnel",      "tcp_tunnel",      "system_info",        "callback_button",
          "pin",              "pin_passive",    "privacy",         "privacy_display",    "privacy_input",
          "clipboard",        "clipboard_auto", "virtual_smart_card", "console_lockable", "logout_user",
          "nudge",            "registry_access", "rdp_active",     "inject_credentials", "has_linked_token",
          "screen_sharing_web_browser", "special_actions"})
        customer.push_back(name);
    ASSERT_EQ(customer.size(), 37u);

    // Takes the common type by reference, so one helper serves both sets.
    auto names = [](const CapabilityFlagsCommon& set) {
        std::vector<std::string> out;
        for (const CapabilityFlag* f : set.getFlags())
            out.push_back(f->getFlagName());
        return out;
    };
    FakeReader reader;
    FakeWriter writer;
    {
        // The sets live in an inner block so that they are destroyed before the connection count
        // is checked at the end.
        CapabilityFlagsCommon plain(&reader, nullptr);
        EXPECT_EQ(names(plain), common);
        EXPECT_EQ(plain.find("screen_sharing"), nullptr);
        VODCapabilityFlags vod(&reader, nullptr);
        EXPECT_EQ(names(vod), customer);

        vod.setWriter(&writer);
        // The set hands its writer down to each of its flags.
        for (const CapabilityFlag* f : vod.getFlags())
            EXPECT_EQ(f->getWriter(), &writer);
        vod.setWriter(&writer);
        EXPECT_EQ(vod.getWriter(), &writer);

        // Look-alike names follow their own values.
        reader.set("cap_screen_sharing_web_browser", "3");
        EXPECT_EQ(vod.find("screen_sharing_web_browser")->value(), AvailabilityFull);
        EXPECT_EQ(vod.find("screen_sharing")->value(), AvailabilityNone);
        for (const char* name : {"pin", "pin_passive", "privacy", "privacy_display", "privacy_input", "clipboard",
                                 "clipboard_auto"}) {
            // One flag at a time becomes partial while the others must stay hidden, which catches
            // a name matched by its prefix, such as "pin" for "pin_passive".
            reader.set(std::string("cap_") + name, "2");
            for (const CapabilityFlag* f : vod.getFlags()) {
                // This flag still holds the "3" set above, so it is left out of the comparison.
                if (f->getFlagName() == "screen_sharing_web_browser")
                    continue;
                EXPECT_EQ(f->value(), f->getFlagName() == name ? AvailabilityPartial : AvailabilityNone)
                    << f->getFlagName();
            }
            // Back to hidden before the next name, or two flags would be partial at once.
            reader.set(std::string("cap_") + name, "0");
        }

        // A flag of a set given a reader of its own follows only that one.
        FakeReader other;
        CapabilityFlag& nudge = *vod.find("nudge");
        nudge.setReader(&other);
        reader.set("cap_nudge", "3");
        // The flag's own reader has no value for it and no earlier text to fall back on, so it is
        // hidden even though the shared reader now says "3".
        EXPECT_EQ(nudge.value(), AvailabilityNone);
        other.set("cap_nudge", "2");
        EXPECT_EQ(nudge.value(), AvailabilityPartial);
        EXPECT_EQ(vod.find("elevate")->value(), AvailabilityNone);
    }
    // Gone with their sets: nothing is left connected to the reader.
    EXPECT_EQ(reader.valueChanged.connection_count(), 0u);
}

// A member's texts reach the log lines escaped: a line end, an escape
// sequence or DEL from a peer cannot forge a line or move the console.
TEST(PeerTextInLogLines, ControlBytesAreEscapedAtEachSite)
{
    // Each pair holds the raw text and the form it must take in the log. The backslash is doubled
    // too, so that a peer's literal \x0a does not look like an escaped line end.
    const std::pair<const char*, const char*> texts[] = {
        {"x\r\n20261230 00:00:00 forged:ERROR>y", "x\\x0d\\x0a20261230 00:00:00 forged:ERROR>y"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"a\x7f\\b", "a\\x7f\\\\b"},
    };
    // Each site gets the text in one field and valid values in the others, so exactly one error
    // line is due.
    const std::pair<const char*, std::function<void(const std::string&)>> sites[] = {
        {"cap_ value", [](const std::string& t) { CapabilityFlag::parseAvailability(t, "send_chat"); }},
        {"gstype", [](const std::string& t) { ConferenceMemberInfo({{"gstype", t}, {"gsstate", "connected"}}); }},
        {"gsstate", [](const std::string& t) { ConferenceMemberInfo({{"gstype", "rep"}, {"gsstate", t}}); }},
    };
    for (const auto& [site, log] : sites) {
        for (const auto& [text, shown] : texts) {
            // Capability flags log under BC_NONE and member records under BC_REP_CORE, so both are
            // captured to let one loop serve all sites.
            LogCapture capture({{BC_NONE, BL_ERROR}, {BC_REP_CORE, BL_ERROR}});
            log(text);
            const std::string lines = capture.text();
            EXPECT_NE(lines.find(shown), std::string::npos) << site << ": " << lines;
            // One line, ended once; no control byte but that line end.
            EXPECT_EQ(capture.lines().size(), 1u) << site;
            EXPECT_EQ(lines.find_first_of("\r\x1b\x07\x7f"), std::string::npos) << site << ": " << lines;
            // The first line end is also the last character, so none came from the text.
            EXPECT_EQ(lines.find('\n'), lines.size() - 1) << site << ": " << lines;
        }
    }
}
