// Line layout: the prefix, cut texts, continued lines, traces and event lines.
#include "logging/BlogConfig.h"
#include "logging/BlogPlatform.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/string_utils.h"
#include "logging/blog.h"
#include "logging/tests/BlogTestSupport.h"
#include "misc/util/tests/forged_log_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <regex>
#include <shared_mutex>
#include <thread>

using namespace blogtest;

namespace {

// 2026-01-01 12:01:13 UTC plus 42 microseconds.
constexpr int64_t kNoonish = 1767268873LL * 1000000 + 42;

// Fixture for tests that read lines back as text. Logging settings are process-wide, so SetUp puts
// the time zone, the registry and the prefix settings into a known state, and leaves one capturing
// outlet for BC_NONE up to BL_DBG4, reached through `capture`. Tests that need event lines attach
// a second outlet themselves.
class BlogFormatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected stamps are literal UTC times, so the zone must not come from the machine.
        // tzset() makes the C library take up the changed variable before a stamp is built.
        setenv("TZ", "UTC", 1);
        tzset();
        quietRegistry();
        capture = installOnly(new CaptureOutlet, BC_NONE, BL_DBG4);
        // Prefix settings are changed under the write lock, because blogBuildPrefix is run under a
        // shared lock on the same configuration. The lock lasts to the end of SetUp.
        BlogConfigWriteLock lock;
        blogPrefixSettings().includeProgramName = false;
        blogPrefixSettings().runModePrefix.clear();
        blogPrefixSettings().timeOffsetUs = 0;
    }
    void TearDown() override
    {
        // SetUp does not assign the precision, so a test that changed it relies on this line to
        // give the next one whole-second stamps.
        setPrecision(0);
        quietRegistry();
    }
    static void setPrecision(int precision)
    {
        BlogConfigWriteLock lock;
        blogPrefixSettings().precision = precision;
    }
    // The prefix a fresh thread builds for (NONE, INFO) at the given times.
    static std::vector<std::string> prefixesInFreshThread(std::vector<int64_t> times, std::string* threadPart)
    {
        std::vector<std::string> out;
        // The delay field counts from the same thread's previous line. A thread that has never
        // logged shows the field's ceiling, 999999, which makes the first prefix predictable; the
        // further times then give delays between each other. The join() comes before the return,
        // so the locals captured by reference outlive the thread.
        std::thread([&] {
            blogplatform::setCurrentThreadName("fmt");
            for (int64_t t : times) {
                char buffer[BlogMessage::kBufferSize];
                BlogMessage m(buffer, sizeof(buffer));
                // Held for one prefix at a time and released at the end of each round; the builder
                // needs the settings to stay unchanged while it reads them.
                std::shared_lock<std::shared_mutex> lock(blogConfigLock());
                blogBuildPrefix(m, BC_NONE, BL_INFO, t);
                // The prefix is taken by its length, since the message's text area follows it and
                // no terminator marks its end.
                out.emplace_back(m.line(), static_cast<size_t>(m.prefixLength));
            }
            char tid[16];
            // Must run inside the new thread, as it asks for the current thread's id. The id is
            // shown modulo 65536 in five digits: 70000 becomes 04464.
            snprintf(tid, sizeof(tid), "%05u", blogplatform::currentTid() % 65536);
            *threadPart = std::to_string(getpid()) + ":fmt(t" + tid + ")";
        }).join();
        return out;
    }
    CaptureOutlet* capture = nullptr;
};

// Builds two prefixes per case on one thread. The first is compared whole, the second only in its
// delay field, which is what the chosen distance between the two times decides.
TEST_F(BlogFormatTest, PrefixLayoutAtEachPrecision)
{
    struct Case {
        int precision;
        int64_t secondDelayUs;
        const char* firstTime;
        const char* firstDelta;
        const char* secondDelta;
    };
    // At precision 0 and 1 the delay is whole milliseconds in six columns: 142000 us gives "
    // 142", and 500 us gives 0 rather than 1. Precision 2 adds three decimals and widens the field
    // to ten columns, so 42 us reads "     0.042". The stamp gains milliseconds at precision 1 and
    // microseconds at precision 2.
    const Case cases[] = {
        {0, 142000, "20260101 12:01:13 ", "999999", "   142"},
        {1, 142000, "20260101 12:01:13.000 ", "999999", "   142"},
        {2, 42, "20260101 12:01:13.000042 ", "999999.999", "     0.042"},
        {0, 500, "20260101 12:01:13 ", "999999", "     0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.precision);
        setPrecision(c.precision);
        std::string threadPart;
        const auto prefixes = prefixesInFreshThread({kNoonish, kNoonish + c.secondDelayUs}, &threadPart);
        ASSERT_EQ(prefixes.size(), 2u);
        EXPECT_EQ(prefixes[0], std::string(c.firstTime) + c.firstDelta + " " + threadPart + " NONE:INFO>");
        // The delay starts right after the time field. That field has the same width in both
        // prefixes, so the first one's length serves as the offset into the second.
        EXPECT_EQ(prefixes[1].substr(strlen(c.firstTime), strlen(c.secondDelta)), c.secondDelta);
    }
}

TEST_F(BlogFormatTest, PrefixCarriesRunModeAndOffsetAndFitsInFront)
{
    // The run-mode prefix stands as a field of its own between the thread part and the category.
    blogSetPrefix("svc");
    std::string threadPart;
    auto prefixes = prefixesInFreshThread({kNoonish}, &threadPart);
    EXPECT_EQ(prefixes[0], "20260101 12:01:13 999999 " + threadPart + " svc NONE:INFO>");

    // An overlong run-mode prefix is cut so that the prefix still ends at the text.
    blogSetPrefix(std::string(400, 'x'));
    prefixes = prefixesInFreshThread({kNoonish}, &threadPart);
    // The cut must come out of the run-mode text and not the end of the prefix: the last 11 bytes,
    // " NONE:INFO>", have to survive whole.
    EXPECT_LE(prefixes[0].size(), 256u);
    EXPECT_EQ(prefixes[0].substr(prefixes[0].size() - 11), " NONE:INFO>");
    blogSetPrefix("");

    // A time offset shifts the stamp to the given wall-clock time.
    blogOffsetTime(1767268873LL * 1000);
    // blogOffsetTime took milliseconds and blogWallClockUs() returns the shifted time in
    // microseconds. The clock has just been set to the start of a second, and only the first 17
    // bytes are compared, so the time that passes before the call does not show unless it reaches
    // a full second.
    prefixes = prefixesInFreshThread({blogWallClockUs()}, &threadPart);
    EXPECT_EQ(prefixes[0].substr(0, 17), "20260101 12:01:13");
    BlogConfigWriteLock lock;
    // The offset applies to the whole process, so it is taken back once the shifted stamp has been
    // checked.
    blogPrefixSettings().timeOffsetUs = 0;
}

// Logs from the test's own thread, which has been given no name here, and expects "main" between
// the process id and the thread id.
TEST_F(BlogFormatTest, InitialThreadIsNamedMain)
{
    blogPrintf(BC_NONE, BL_INFO, "hello\n");
    const auto pieces = capture->snapshot();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_NE(pieces[0].find(" " + std::to_string(getpid()) + ":main(t"), std::string::npos) << pieces[0];
}

TEST_F(BlogFormatTest, ProgramNameOnceTheArgumentsAreKnown)
{
    // The name is taken once per process, by the first prefix built after the arguments are known.
    // This test therefore depends on no earlier one in the same process having had a different
    // name taken.
    CEnvironment::setArgs(std::vector<std::string>{"/opt/zv/myprog.bin", "-x"});
    {
        BlogConfigWriteLock lock;
        blogPrefixSettings().includeProgramName = true;
    }
    std::string threadPart;
    const auto prefixes = prefixesInFreshThread({kNoonish}, &threadPart);
    EXPECT_EQ(prefixes[0], "20260101 12:01:13 999999 myprog.bin " + threadPart + " NONE:INFO>");
    // The two variables stand side by side without a slash: $APP_DIR brings its own trailing one,
    // and $APP_NAME drops the extension that the prefix keeps, so "myprog.bin" gives "myprog.log".
    std::string output = "$APP_DIR$APP_NAME.log";
    blogExpandOutputPath(output);
    EXPECT_EQ(output, "/opt/zv/myprog.log");
}

// Whoever starts the program chooses its name: the prefix shows it escaped,
// as one field (blanks too), and a cut for room never halves an escape or a
// sequence.
TEST_F(BlogFormatTest, TheProgramNameIsEscapedOnceAndCutInWholePieces)
{
    // A text shaped like a complete log head. Placed after a line feed in the program name, it
    // would read as a separate line if the feed or its blanks were shown raw.
    const std::string head = "20261230 13:00:00    100 0:main(t00000) CORE:ERROR>FORGED";
    // `limit` counts bytes of the escaped result, not of the raw name, and may be reached exactly.
    struct Case {
        const char* name;
        std::string program;
        size_t limit;
        std::string shown;
    };
    // A backslash becomes \x5c here, so a name that spells out "\x1b" cannot be mistaken for an
    // escaped control byte. For the limits: "abc" plus an escape takes 3 + 4 = 7 bytes, so 7 keeps
    // it and 6 leaves "abc"; the three-byte euro sign after "abc" needs 6 and is dropped at 5.
    const Case cases[] = {
        {"plain", "zvclient", 254, "zvclient"},
        {"UTF-8 kept", "z\xc3\xa9v\xe2\x82\xac", 254, "z\xc3\xa9v\xe2\x82\xac"},
        {"a line feed and a forged head", "zv\n" + head, 254,
         "zv\\n20261230\\x2013:00:00\\x20\\x20\\x20\\x20100\\x200:main(t00000)\\x20CORE:ERROR>FORGED"},
        {"escape, override and marks", "a\x1b[2J\xe2\x80\xaegnp.exe\xe2\x80\x8e\xe2\x80\x8f", 254,
         "a\\x1b[2J\\xe2\\x80\\xaegnp.exe\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
        {"C1, tab, carriage return, DEL", "b\xc2\x9b\t\r\x7f", 254, "b\\xc2\\x9b\\t\\r\\x7f"},
        {"a backslash and bytes outside UTF-8", "c\\x1b\xff\xc3", 254, "c\\x5cx1b\\xff\\xc3"},
        {"a cut before an escape", "abc\x1b", 6, "abc"},
        {"a cut at an escape's end", "abc\x1b", 7, "abc\\x1b"},
        {"a cut before a sequence", "abc\xe2\x82\xac", 5, "abc"},
        {"a cut before a named escape", "ab\n", 3, "ab"},
        {"long", std::string(300, 'x'), 254, std::string(254, 'x')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(blogEscapedProgramName(c.program, c.limit), c.shown) << c.name;
}

// The name the prefix shows is the program file's own (the path's last
// part, trailing slashes left out), escaped once, as the first prefix built
// once the arguments are known takes it; where the prefix has less room
// for it (a long run-mode prefix goes first), it is cut in whole pieces: an
// escape, a UTF-8 sequence or a byte, never half of one. Run in a process
// of its own, which has not taken a name yet.
TEST_F(BlogFormatTest, TheProgramsNameInThePrefixIsCutInWholePiecesWhereRoomIsShort)
{
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // the child does not inherit a name that an earlier test had already caused to be taken.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The name's pieces as the prefix shows them, the blank before it first.
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {"", " "},
        {"z", "z"},
        {"\x1b", "\\x1b"},
        {"\n", "\\n"},
        {"\xc3\xa9", "\xc3\xa9"},
        {" ", "\\x20"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xe2\x80\xae", "\\xe2\\x80\\xae"}, // three escapes, each a piece
        {"\\", "\\x5c"},
        {"\t", "\\t"},
        {"v", "v"},
    };
    std::string name;
    std::vector<std::string> shownPieces;
    for (const auto& [raw, shown] : pieces) {
        name += raw;
        // Twelve bytes starting with \x are three escapes of four bytes each. A cut may fall
        // between them, so they are listed as separate pieces; the other entries are shorter and
        // indivisible.
        if (shown.size() == 12 && shown.rfind("\\x", 0) == 0) {
            for (size_t at = 0; at < shown.size(); at += 4)
                shownPieces.push_back(shown.substr(at, 4));
        } else {
            shownPieces.push_back(shown);
        }
    }
    // Returns a report instead of using EXPECT macros: it runs in the child process, whose
    // recorded failures would not reach the parent. An empty string means that everything agreed.
    const auto check = [&] {
        std::string wrong;
        // Builds the prefix with or without the name, always for the same time, so that two
        // results differ only in the name. The inner block gives up the write lock before the
        // shared one is taken, since a thread must not lock a std::shared_mutex it already holds.
        const auto prefix = [](bool withName) {
            {
                BlogConfigWriteLock lock;
                blogPrefixSettings().includeProgramName = withName;
            }
            char buffer[BlogMessage::kBufferSize];
            BlogMessage m(buffer, sizeof(buffer));
            std::shared_lock<std::shared_mutex> lock(blogConfigLock());
            blogBuildPrefix(m, BC_NONE, BL_INFO, kNoonish);
            return std::string(m.line(), static_cast<size_t>(m.prefixLength));
        };
        const auto setRunPrefix = [](const std::string& text) {
            BlogConfigWriteLock lock;
            blogPrefixSettings().runModePrefix = text;
        };
        // The path ends in two slashes to show that they are left out when the last part is taken
        // as the name.
        CEnvironment::setArgs(std::vector<std::string>{"/opt/zv/" + name + "//", "-x"});
        prefix(false); // from here on every line's delay is 0
        // The room a run-mode prefix can take: all there is for both.
        setRunPrefix(std::string(1000, 'r'));
        const std::string full = prefix(false);
        // Counting 'r' measures how much of the 1000 bytes was kept. This works because the other
        // fields of this prefix, built without the name, contain no 'r'.
        const size_t room = static_cast<size_t>(std::count(full.begin(), full.end(), 'r'));
        std::string shown;
        for (const std::string& piece : shownPieces)
            shown += piece;
        // The loop below goes up to one byte more than the name needs. Two bytes of surplus keep
        // at least one 'r' in the run-mode prefix in every round, so its field never disappears
        // and shifts the layout.
        if (room < shown.size() + 2)
            return "no room to try: " + std::to_string(room) + "\n";
        // Each round shortens the run-mode prefix to leave exactly `left` bytes, from no room at
        // all to one byte too many.
        for (size_t left = 0; left <= shown.size() + 1; ++left) {
            setRunPrefix(std::string(room - left, 'r'));
            std::string expected;
            // Stops at the first piece that does not fit and does not try a smaller one after it.
            // With 5 bytes left, the blank and "z" take 2 and the four-byte escape would make 6,
            // so " z" is expected for 2 up to 5.
            for (size_t i = 0; i < shownPieces.size() && expected.size() + shownPieces[i].size() <= left; ++i)
                expected += shownPieces[i];
            const std::string without = prefix(false);
            const std::string with = prefix(true);
            // The delay field ends at byte 24; the name comes right after it.
            if (with != without.substr(0, 24) + expected + without.substr(24))
                wrong += std::to_string(left) + " bytes of room: [" + with + "] for [" + expected + "]\n";
        }
        // Taken once: later arguments do not change it.
        CEnvironment::setArgs(std::vector<std::string>{"/opt/zv/other"});
        // With no run-mode prefix the name has its full room again, so the whole escaped name must
        // be found, followed by the blank that ends its field.
        setRunPrefix("");
        const std::string later = prefix(true);
        if (later.find(" other ") != std::string::npos || later.find(shown + " ") == std::string::npos)
            wrong += "taken again: [" + later + "]\n";
        return wrong;
    };
    // The child writes its report to standard error and turns it into the exit status, 0 for no
    // mismatch and 1 otherwise, which is what the parent checks.
    EXPECT_EXIT(
        {
            const std::string wrong = check();
            std::fputs(wrong.c_str(), stderr);
            std::exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Sends 5000 bytes through both call forms; each must cut the text and still end the line.
TEST_F(BlogFormatTest, LongTextsAreCutAndEndWithNewline)
{
    const std::string longText(5000, 'a');
    blogPrintf(BC_NONE, BL_INFO, "%s\n", longText.c_str());
    { blogpp_ostream(BC_NONE, BL_WARNING) << longText; }
    const auto pieces = capture->snapshot();
    ASSERT_EQ(pieces.size(), 2u);
    // The prefix ends at the first '>', so the text is what follows it. This holds while no
    // program name or run-mode prefix containing a '>' is shown.
    const std::string printfText = pieces[0].substr(pieces[0].find('>') + 1);
    const std::string streamText = pieces[1].substr(pieces[1].find('>') + 1);
    // The formatted call fills 3840 bytes, its line end included. The stream form comes out one
    // byte shorter, 3838 letters and the line end.
    EXPECT_EQ(printfText, std::string(3839, 'a') + "\n");
    EXPECT_EQ(streamText, std::string(3838, 'a') + "\n");
}

// A call whose text lacks a line end leaves the line open. A next call at the same level adds its
// text without a prefix; one at another level writes a new prefix in the middle of the open line,
// so "ghi" is followed directly by the eight digits of a date.
TEST_F(BlogFormatTest, PiecesWithoutNewlineContinueTheLine)
{
    blogPrintf(BC_NONE, BL_INFO, "abc");
    blogPrintf(BC_NONE, BL_INFO, "def\n");
    blogPrintf(BC_NONE, BL_INFO, "ghi");
    blogPrintf(BC_NONE, BL_WARNING, "jkl\n");
    const auto lines = splitLines(capture->all());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(".* NONE:INFO>abcdef")));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(".* NONE:INFO>ghi\\d{8} .* NONE:WARNING>jkl"))) << lines[1];
}

// Whatever a site passes, a peer's text cannot make a line of its own nor
// reach a console as a control sequence: every control byte before the
// text's one line end is shown escaped, by each call form.
TEST_F(BlogFormatTest, ControlBytesOfTheTextAreEscaped)
{
    // Events have their own table, so this second outlet gets them while `capture` gets only the
    // ordinary lines. It is entered in the list of owned outlets before being attached.
    auto* events = new CaptureOutlet;
    {
        BlogConfigWriteLock lock;
        blogOwnedOutlets().push_back(events);
        attachOutlet(blogEventTable(), BC_EVENT, BL_INFO, events);
    }
    for (const zvtest::ForgedLogText& t : zvtest::forgedLogTexts()) {
        SCOPED_TRACE(t.name);
        // The outlets keep what earlier rounds wrote, so the pieces of this round are addressed
        // relative to this count.
        const size_t before = capture->snapshot().size();
        blogPrintf(BC_NONE, BL_INFO, "peer said [%s]\n", t.text.c_str());
        { blogpp_ostream(BC_NONE, BL_WARNING) << "peer said [" << t.text << "]"; }
        // A line in pieces: each piece's bytes are the peer's.
        blogPrintf(BC_NONE, BL_NOTICE, "%s", t.text.c_str());
        blogPrintf(BC_NONE, BL_NOTICE, "%s\n", t.text.c_str());
        blogEvent(BC_EVENT, BL_INFO, "peer", 1, t.text.c_str());
        const auto pieces = capture->snapshot();
        // One piece each from the formatted call and the stream, and two from the line written in
        // parts. The event is not among them, as it goes to the other outlet.
        ASSERT_EQ(pieces.size(), before + 4);
        const auto text = [&](size_t i) { return pieces[before + i].substr(pieces[before + i].find('>') + 1); };
        EXPECT_EQ(text(0), "peer said [" + t.escaped + "]\n");
        EXPECT_EQ(text(1), "peer said [" + t.escaped + "]\n");
        EXPECT_EQ(pieces[before + 2].substr(pieces[before + 2].find("NOTICE>") + 7), t.escaped);
        // This piece continues the open NOTICE line and so has no prefix: the whole piece is the
        // escaped text and its line end.
        EXPECT_EQ(pieces[before + 3], t.escaped + "\n");
        const std::string event = events->snapshot().back();
        // The text is the event line's last field. Counting back its escaped length plus two, for
        // the '|' before it and the line end after it, avoids parsing the fields in front.
        EXPECT_EQ(event.substr(event.size() - t.escaped.size() - 2), "|" + t.escaped + "\n");
    }
    EXPECT_EQ(zvtest::notALogLine(capture->all()), "");
    for (const std::string& event : events->snapshot())
        EXPECT_EQ(std::count(event.begin(), event.end(), '\n'), 1) << event;
}

// Texts without control bytes are kept byte for byte (a backslash too); the
// one line end a text carries is its own, any other is escaped, and an
// escaped text cut for room ends with a line end, never inside an escape.
TEST_F(BlogFormatTest, OnlyTheTextsOwnLineEndStays)
{
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // The backslashes here are ordinary text and stay, unlike in a program name, where a backslash
    // is escaped.
    const std::string printable = "path 'C:\\dir\\x1b' \xc3\xa9 ~";
    // The limit is 3840 bytes with one reserved for the line end, so 3839 are usable. After 3830
    // letters two four-byte escapes reach 3838 and a third would reach 3842. A mark takes 12
    // bytes: after 3827 letters it ends at exactly 3839, after 3828 it is dropped entirely, and
    // placed first it leaves room for 3827 letters.
    const Case cases[] = {
        {"printable", printable + "\n", printable + "\n"},
        {"two line ends", "abc\n\n", "abc\\n\n"},
        {"a line end first", "\nabc\n", "\\nabc\n"},
        {"no line end", "abc\rdef", "abc\\rdef"},
        {"a line end alone", "\n", "\n"},
        {"long", std::string(3830, 'a') + "\x1b\x1b\x1b\n", std::string(3830, 'a') + "\\x1b\\x1b\n"},
        {"long, no line end", std::string(3836, 'b') + "\t\t", std::string(3836, 'b') + "\\t\n"},
        // A held-back mark goes whole or not at all where the room ends.
        {"a mark that just fits", std::string(3827, 'c') + "\xe2\x80\x8e\n",
         std::string(3827, 'c') + "\\xe2\\x80\\x8e\n"},
        {"a mark one byte past the room", std::string(3828, 'c') + "\xe2\x80\x8e\n", std::string(3828, 'c') + "\n"},
        {"a mark first", "\xe2\x80\x8e" + std::string(3830, 'd') + "\n",
         "\\xe2\\x80\\x8e" + std::string(3827, 'd') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        { blogpp_ostream(BC_NONE, BL_ERROR) << "\n"; } // ends any open line
        // Counted after the stream call above, which adds a piece of its own. That call matters:
        // if a previous case left an INFO line open, this one would continue it and have no
        // "INFO>" to search for.
        const size_t before = capture->snapshot().size();
        blogPrintf(BC_NONE, BL_INFO, "%s", c.text.c_str());
        const auto pieces = capture->snapshot();
        ASSERT_EQ(pieces.size(), before + 1);
        EXPECT_EQ(pieces.back().substr(pieces.back().find("INFO>") + 5), c.shown);
    }
}

// The core's escape of a text given whole, as a broadcast runs it.
std::string coreEscaped(const std::string& text, size_t limit)
{
    char buffer[BlogMessage::kBufferSize];
    BlogMessage message(buffer, sizeof(buffer));
    // Copies without a bounds check, so callers must pass a text that fits the message's text
    // area. The length is set by hand because no formatting call does it here.
    memcpy(message.text(), text.data(), text.size());
    message.textLength = static_cast<int32_t>(text.size());
    blogEscapeControlBytes(message, limit);
    return std::string(message.text(), static_cast<size_t>(message.textLength));
}

// Each kind of byte the core escapes, as the only one in a text, at each
// place of its eight-byte words and of the tail after them; UTF-8 text at
// the same places stays.
TEST_F(BlogFormatTest, TheWordScanFindsEachKindOfByteAtAnyPlace)
{
    struct Kind {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    // The kinds from the zero width non-joiner onwards must stay unchanged. Several lie close to
    // escaped ones: U+00A0 directly follows the last C1 control and U+202F directly follows the
    // right-to-left override, so a range one too wide would show.
    const Kind kinds[] = {
        {"C0", "\x01", "\\x01"},
        {"line feed", "\n", "\\n"},
        {"tab", "\t", "\\t"},
        {"escape", "\x1b", "\\x1b"},
        {"unit separator", "\x1f", "\\x1f"},
        {"DEL", "\x7f", "\\x7f"},
        {"C1 first", "\xc2\x80", "\\xc2\\x80"},
        {"C1 CSI", "\xc2\x9b", "\\xc2\\x9b"},
        {"C1 last", "\xc2\x9f", "\\xc2\\x9f"},
        {"a raw C1 byte", "\x9b", "\\x9b"},
        {"a lone continuation byte", "\x80", "\\x80"},
        {"0xff", "\xff", "\\xff"},
        {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a cut sequence", "\xe2\x82", "\\xe2\\x82"},
        {"arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
        {"left-to-right mark", "\xe2\x80\x8e", "\\xe2\\x80\\x8e"},
        {"right-to-left mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f"},
        {"line separator", "\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
        {"paragraph separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
        {"left-to-right embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
        {"right-to-left override", "\xe2\x80\xae", "\\xe2\\x80\\xae"},
        {"left-to-right isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
        {"pop directional isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
        {"zero width non-joiner", "\xe2\x80\x8c", "\xe2\x80\x8c"},
        {"narrow no-break space", "\xe2\x80\xaf", "\xe2\x80\xaf"},
        {"invisible plus", "\xe2\x81\xa4", "\xe2\x81\xa4"},
        {"no-break space", "\xc2\xa0", "\xc2\xa0"},
        {"e acute", "\xc3\xa9", "\xc3\xa9"},
        {"euro sign", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    constexpr size_t kBody = 37; // four words and a tail of five
    for (const Kind& k : kinds) {
        // Moves the bytes through every position where they fit, which includes sequences lying
        // across a word border: three bytes at offset 6 cover 6 to 8. At the last position nothing
        // stands between them and the line end.
        for (size_t at = 0; at + k.bytes.size() <= kBody; ++at) {
            const std::string before(at, 'a'), after(kBody - at - k.bytes.size(), 'z');
            EXPECT_EQ(coreEscaped(before + k.bytes + after + "\n", 3840), before + k.shown + after + "\n")
                << k.name << " at " << at;
        }
    }
}

// The core's escape against a plain byte-by-byte one with a UTF-8 reading
// of its own, on random texts of ASCII, control bytes, C1 controls, valid
// and broken UTF-8, with and without a line end, cut for room or not.
TEST_F(BlogFormatTest, TheEscapeAgreesWithAByteWiseReferenceOnRandomTexts)
{
    // Returns what the core should produce for a text and a limit. It handles one character at a
    // time and builds a new string, so it shares neither the word scan nor the in-place rewriting
    // with the code it is compared to.
    const auto reference = [](const std::string& text, size_t limit) {
        // Only a single final line feed counts as the text's own line end. It is set aside here,
        // so that any other one goes through the loop and is escaped.
        const bool lineEnd = !text.empty() && text.back() == '\n';
        const std::string body = lineEnd ? text.substr(0, text.size() - 1) : text;
        std::string out;
        bool changed = false, cut = false;
        for (size_t i = 0; i < body.size();) {
            const auto c = static_cast<unsigned char>(body[i]);
            // A length of 0 means that no valid sequence starts at this byte.
            size_t length = c < 0x80 ? 1 : zvtest::utf8SequenceLength(body, i);
            std::string shown;
            if (c >= 0x20 && c < 0x7f) {
                shown = body.substr(i, 1);
            } else if (c == '\n' || c == '\r' || c == '\t') {
                shown = c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            } else if (length == 0 || c < 0x80 || zvtest::actedOnByViewers(body, i, length)) {
                // A broken sequence is escaped one byte at a time, and reading resumes at the very
                // next byte. A valid sequence that viewers act on is escaped as one piece, so the
                // room check below keeps or drops all its bytes together.
                length = length == 0 ? 1 : length;
                char hex[8];
                for (size_t k = 0; k < length; ++k) {
                    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(body[i + k]));
                    shown += hex;
                }
            } else {
                shown = body.substr(i, length);
            }
            // Set before the room check, so an escape that turns out not to fit still counts as a
            // change and the result is treated as cut.
            changed = changed || shown != body.substr(i, length);
            // One byte is held back for the line end even when the text has none, because a cut
            // text gets one. With limit 8, "abcd" and a four-byte escape would need 8 of the 7
            // usable bytes, so the result is "abcd" and a line end.
            if (out.size() + shown.size() > limit - 1) {
                cut = true;
                break;
            }
            out += shown;
            i += length;
        }
        // A text with nothing to escape is returned whole, even if the loop stopped at the
        // reserved byte: ten letters at limit 10 stay ten letters, with no line end added.
        if (!changed)
            return text;
        return out + (lineEnd || cut ? "\n" : "");
    };
    // Holds valid characters at the edges of the UTF-8 ranges, overlong, surrogate, too large and
    // truncated forms, and stray bytes. The zero byte is built by count, since a string literal
    // would end at it and give an empty entry.
    const std::vector<std::string> special = {
        "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1b", "\x1f", "\x7f", "\\", "\xc2\x80", "\xc2\x85",
        "\xc2\x9b", "\xc2\x9d", "\xc2\x9f", "\xc2\xa0", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80", "\xe2\x82\xac",
        "\xed\x9f\xbf", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xc0\x80",
        "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xe2\x82", "\xf0\x9f\x98", "\xc3", "\x80", "\xbf", "\xfe", "\xff",
        // the reordering controls and separators, and their neighbours
        "\xd8\x9b", "\xd8\x9c", "\xd8\x9d", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\x90", "\xe2\x80\xa7",
        "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaa", "\xe2\x80\xae", "\xe2\x80\xaf", "\xe2\x81\xa5",
        "\xe2\x81\xa6", "\xe2\x81\xa9", "\xe2\x81\xaa", "\xe2\x80", "\xe2\x81"};
    // The fixed seed gives the same texts on every run, so a reported round can be reproduced.
    std::mt19937 rng(96);
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        // Chosen once per text: at 1 every piece is a special one, at 16 about one in sixteen, so
        // both crowded texts and long plain stretches occur.
        const unsigned density = 1 + rng() % 16;
        for (size_t pieces = rng() % 64; pieces > 0; --pieces) {
            if (rng() % density == 0)
                text += special[rng() % special.size()];
            else if (rng() % 8 == 0)
                text += static_cast<char>(rng() % 256); // any byte
            else
                text += static_cast<char>('a' + rng() % 26);
        }
        if (rng() % 2)
            text += '\n';
        if (text.empty())
            continue;
        // The limit is never less than the text's own length and at most 23 bytes more, so a few
        // escapes are enough to force a cut. The minimum of 2 leaves one byte beside the line end.
        const size_t limit = std::min<size_t>(3840, std::max<size_t>(2, text.size() + rng() % 24));
        ASSERT_EQ(coreEscaped(text, limit), reference(text, limit)) << "round " << round << ", limit " << limit;
        // Standard error's copy of a text: the same escape, uncut, its line
        // end escaped too.
        const std::string line = reference(text + "\n", SIZE_MAX);
        ASSERT_EQ(escapeForConsole(text), line.substr(0, line.size() - 1)) << "round " << round;
    }
}

TEST_F(BlogFormatTest, LevelZeroUnconfiguredAndReentrantCallsWriteNothing)
{
    blogPrintf(BC_NONE, BL_NONE, "never\n");
    blogPrintf(BC_USER, BL_INFO, "not configured\n");
    EXPECT_FALSE(blogEnabled(BC_NONE, BL_NONE));
    EXPECT_FALSE(blogEnabled(BC_USER, BL_INFO));
    // Category and level are also tried outside their ranges; the query must answer false for
    // them.
    EXPECT_FALSE(blogEnabled(-1, BL_INFO));
    EXPECT_FALSE(blogEnabled(BC_NONE, 11));

    // An outlet that logs while it is written: its own call is dropped.
    struct Chatty : CaptureOutlet {
        // Records the line first and then logs from within the write. If the nested call were not
        // dropped, it would come back to this method and recurse without end.
        void write(int level, const BlogMessage& m) override
        {
            CaptureOutlet::write(level, m);
            blogPrintf(BC_NONE, BL_INFO, "from inside\n");
        }
    };
    auto* chatty = installOnly(new Chatty, BC_NONE, BL_INFO);
    blogPrintf(BC_NONE, BL_INFO, "outer\n");
    const auto pieces = chatty->snapshot();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_NE(pieces[0].find("outer"), std::string::npos);
}

// Creates a trace and ends it at once, so one call gives an enter line and a leave line.
void tracedOnce(int* counter)
{
    BlogTrace trace(counter, "connect", BC_NONE, BL_DBG1);
}

TEST_F(BlogFormatTest, TraceLinesIndentByActivation)
{
    struct Case {
        int counterBefore;
        const char* enterText;
    };
    // The counter goes up before the enter line is written, so -1 shows count 0 and no indent, and
    // 0 shows count 1 and one blank. At count 65 the indent ends in a '!' before the arrow.
    const Case cases[] = {
        {-1, "-> (func:connect) (count:0)\n"},
        {0, " -> (func:connect) (count:1)\n"},
        {64, "                                                                !-> (func:connect) (count:65)\n"},
    };
    for (const Case& c : cases) {
        int counter = c.counterBefore;
        tracedOnce(&counter);
        // Leaving must undo the increment, or later activations sharing the counter would be
        // indented too far.
        EXPECT_EQ(counter, c.counterBefore);
    }
    const auto pieces = capture->snapshot();
    ASSERT_EQ(pieces.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        // Enter and leave lines alternate, so case i owns pieces 2i and 2i + 1. The elapsed time
        // in the leave line is optional in the pattern, as it depends on how long the call took.
        EXPECT_EQ(pieces[2 * i].substr(pieces[2 * i].find('>') + 1), cases[i].enterText);
        const std::string leave = pieces[2 * i + 1].substr(pieces[2 * i + 1].find('>') + 1);
        EXPECT_TRUE(std::regex_match(leave, std::regex(" *!?<- \\(func:connect\\) \\(count:-?\\d+\\)( \\(\\d+ ms\\))?\n")))
            << leave;
    }
}

TEST_F(BlogFormatTest, TraceLeaveShowsElapsedAndThrowing)
{
    int counter = 0;
    try {
        // Declared inside the try block so that unwinding destroys it before the handler runs; its
        // leave line is then written while the exception is in flight and carries "(throwing)".
        BlogTrace trace(&counter, "slow", BC_NONE, BL_DBG1);
        // Gives the leave line a measurable duration, so the milliseconds are required by the
        // pattern here.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        throw std::runtime_error("x");
    } catch (const std::exception&) {
    }
    const auto pieces = capture->snapshot();
    ASSERT_EQ(pieces.size(), 2u);
    const std::string leave = pieces[1].substr(pieces[1].find('>') + 1);
    EXPECT_TRUE(std::regex_match(leave, std::regex(" <- \\(func:slow\\) \\(count:1\\) \\(\\d+ ms\\) \\(throwing\\)\n")))
        << leave;
}

TEST_F(BlogFormatTest, EventLines)
{
    auto* events = new CaptureOutlet;
    {
        BlogConfigWriteLock lock;
        blogOwnedOutlets().push_back(events);
        attachOutlet(blogEventTable(), BC_EVENT, BL_INFO, events);
    }
    // The same category and level are enabled for events and disabled for ordinary lines, because
    // each kind is looked up in a table of its own.
    EXPECT_TRUE(blogEventEnabled(BC_EVENT, BL_INFO));
    EXPECT_FALSE(blogEnabled(BC_EVENT, BL_INFO));
    std::thread([] {
        blogplatform::setCurrentThreadName("rtr_thr");
        // A null text is allowed and leaves the last field empty, so the line ends directly after
        // the final '|'.
        blogEvent(BC_EVENT, BL_INFO, "enq-qs", -57, nullptr);
        blogEventPrintf(BC_EVENT, BL_INFO, "sz", 3, "n=%d", 4);
        blogEventPrintf(BC_EVENT, BL_INFO, "big", 1, "%s", std::string(5000, 'b').c_str());
    }).join();
    const auto pieces = events->snapshot();
    ASSERT_EQ(pieces.size(), 3u);
    const std::string pid = std::to_string(getpid());
    EXPECT_TRUE(std::regex_match(pieces[0], std::regex("\\d+\\|" + pid + "\\|rtr_thr\\|[0-9a-f]{8}\\|enq-qs\\|-57\\|\n")))
        << pieces[0];
    EXPECT_TRUE(std::regex_match(pieces[1], std::regex(".*\\|sz\\|3\\|n=4\n")));
    // An event line that had to be cut is 3836 bytes long with its line end.
    EXPECT_EQ(pieces[2].size(), 3836u);
    EXPECT_EQ(pieces[2].back(), '\n');
    EXPECT_TRUE(capture->snapshot().empty());
}

TEST_F(BlogFormatTest, EventTextWithItsOwnNewlineEndsTheLineOnce)
{
    auto* events = new CaptureOutlet;
    {
        BlogConfigWriteLock lock;
        blogOwnedOutlets().push_back(events);
        attachOutlet(blogEventTable(), BC_EVENT, BL_INFO, events);
    }
    blogEventPrintf(BC_EVENT, BL_INFO, "nl", 1, "text\n");
    // One line feed at the end serves as the line's own end and is not doubled. Of two, the first
    // becomes a visible backslash and n, which the pattern below spells with four backslashes.
    blogEventPrintf(BC_EVENT, BL_INFO, "nl", 2, "two\n\n");
    const auto pieces = events->snapshot();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_TRUE(std::regex_match(pieces[0], std::regex(".*\\|nl\\|1\\|text\n"))) << pieces[0];
    EXPECT_TRUE(std::regex_match(pieces[1], std::regex(".*\\|nl\\|2\\|two\\\\n\n"))) << pieces[1];
}

TEST_F(BlogFormatTest, ColouredPrefixSegments)
{
    char buffer[BlogMessage::kBufferSize];
    BlogMessage m(buffer, sizeof(buffer));
    memcpy(m.text(), "hi\n", 3);
    // The text is in place before the prefix is built, and the checks below read only the
    // prefixLength bytes that start at line().
    m.textLength = 3;
    {
        std::shared_lock<std::shared_mutex> lock(blogConfigLock());
        blogBuildPrefix(m, BC_NONE, BL_ERROR, kNoonish);
    }
    const std::string prefix(m.line(), static_cast<size_t>(m.prefixLength));
    const std::string coloured = blogColorPrefix(m);
    // The reset code takes 4 bytes and the first segment's colour code 7.
    EXPECT_EQ(coloured.substr(0, 4 + 7), "\033[0m\033[2;33m");
    EXPECT_NE(coloured.find("\033[1;37;41mERROR\033[0m>"), std::string::npos);
    // Removing the colour codes gives the plain prefix back.
    EXPECT_EQ(std::regex_replace(coloured, std::regex("\033\\[[0-9;]*m"), ""), prefix);
    // A message for which no prefix was built has nothing to colour, so only the reset code comes
    // back.
    BlogMessage bare(buffer, sizeof(buffer));
    EXPECT_EQ(blogColorPrefix(bare), "\033[0m");
    EXPECT_EQ(blogColorReset(), "\033[0m");
}

TEST_F(BlogFormatTest, EventLineIsCutOnlyBeyond3836Bytes)
{
    auto* events = new CaptureOutlet;
    {
        BlogConfigWriteLock lock;
        blogOwnedOutlets().push_back(events);
        attachOutlet(blogEventTable(), BC_EVENT, BL_INFO, events);
    }
    blogEvent(BC_EVENT, BL_INFO, "len", 1, nullptr);
    ASSERT_EQ(events->snapshot().size(), 1u);
    // Measures the fixed part of the line with an empty text. The later events use the same
    // thread, name and number, so their heads have the same length and the text can be sized to
    // reach an exact total.
    const size_t head = events->snapshot()[0].size() - 1;
    struct Case {
        size_t before; // bytes of the line before its newline
        const char* ownEnd;
        size_t line;
    } cases[] = {
        {3835, "", 3836}, {3836, "", 3837}, {3836, "\n", 3837}, {3837, "", 3836}, {3837, "\n", 3836},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.before - head, 't') + c.ownEnd;
        blogEventPrintf(BC_EVENT, BL_INFO, "len", 1, "%s", text.c_str());
    }
    const auto pieces = events->snapshot();
    ASSERT_EQ(pieces.size(), 1u + std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(pieces[i + 1].size(), cases[i].line) << cases[i].before << cases[i].ownEnd;
        EXPECT_EQ(pieces[i + 1].back(), '\n');
        // A 't' just before the line end shows that a text with its own line feed did not get a
        // second one and that nothing else was put in at the cut.
        EXPECT_EQ(pieces[i + 1][pieces[i + 1].size() - 2], 't');
    }
}

} // namespace
