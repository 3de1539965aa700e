/*
 * Checks small value types and helpers, mostly by running tables of inputs against expected
 * results: typed identifiers, a scope guard, clock sources, calendar values and GUIDs. The first
 * tests look at what exists before main() and depend on the state of the whole process. Refused
 * input is checked through exceptionText(), which turns a thrown error into a string, so the exact
 * wording of the errors is part of what is tested. Two tests change the TZ variable for the whole
 * process and restore it at the end.
 */
#include "misc/util/AThread.h"
#include "misc/util/CDateTime.h"
#include "misc/util/CGuid.h"
#include "misc/util/OpaqueType.h"
#include "misc/util/ScopeGuard.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/exception_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

// Declared but not defined here: the tags serve only as template arguments that keep identifier
// types apart even when they hold the same kind of value.
struct TestIdTag;
struct TestKeyTag;

namespace {

using IntId = OpaqueType<int, TestIdTag>;
using TextId = OpaqueType<std::string, TestKeyTag>;

// ---- static initialisation ----

TEST(StaticInit, InitialThreadIsNamedMainBeforeMainRuns)
{
    // Nothing in the test program names it; the runtime did before main().
    EXPECT_EQ("main", AThread::currentThreadName());
    EXPECT_TRUE(AThread::currentThread()->isRunning());
    EXPECT_NE(nullptr, CAlarmerThread::instance());
    // The object is there from the start, but its thread is not.
    EXPECT_FALSE(CAlarmerThread::instance()->isRunning());
    EXPECT_GT(clocks::ticksPerSecond(), 0);
}

// The thread sanitizer runs a thread of its own, so there is nothing to
// check under it.
#if !defined(__SANITIZE_THREAD__)
TEST(StaticInit, NoOtherThreadRunsAtStart)
{
    int tasks = 0;
    // Names that begin with a dot are the directory's own entries; the rest are thread ids. If the
    // directory cannot be opened, the count stays 0 and the check fails.
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++tasks;
        closedir(d);
    }
    EXPECT_EQ(1, tasks);
}
#endif

// ---- typed identifiers ----

TEST(OpaqueType, UnsetIsTheLeastValueAndEqualsOnlyUnset)
{
    // The expected results are for a against b. The loop derives the other three operators from
    // them, so a row states just eq, lt and le.
    struct Case {
        IntId a, b;
        bool eq, lt, le;
    };
    const Case cases[] = {
        {IntId(), IntId(), true, false, true},
        {IntId(), IntId(0), false, true, true},
        {IntId(0), IntId(), false, false, false},
        {IntId(-1), IntId(0), false, true, true},
        {IntId(7), IntId(7), true, false, true},
        {IntId(8), IntId(7), false, false, false},
    };
    for (const Case& c : cases) {
        // An unset identifier prints as an empty string, so the trace marks it to keep it apart
        // from real values.
        SCOPED_TRACE(c.a.toString() + (c.a.isNull() ? "<unset>" : "") + " vs " + c.b.toString()
                     + (c.b.isNull() ? "<unset>" : ""));
        EXPECT_EQ(c.eq, c.a == c.b);
        EXPECT_EQ(!c.eq, c.a != c.b);
        EXPECT_EQ(c.lt, c.a < c.b);
        EXPECT_EQ(c.le, c.a <= c.b);
        // The operands are swapped: b > a must agree with a < b, and b >= a with a <= b.
        EXPECT_EQ(c.lt, c.b > c.a);
        EXPECT_EQ(c.le, c.b >= c.a);
    }
}

TEST(OpaqueType, TextIdentifiers)
{
    TextId unset, empty(std::string("")), ab(std::string("ab")), abc(std::string("abc")), high(std::string("\xff"));
    // Both print as an empty text, so isNull() and the comparison are what tells them apart.
    EXPECT_NE(unset, empty);
    EXPECT_LT(unset, empty);
    EXPECT_EQ("", unset.toString());
    EXPECT_EQ("", empty.toString());
    EXPECT_FALSE(empty.isNull());
    EXPECT_LT(ab, abc); // a proper prefix first
    EXPECT_LT(abc, high); // bytes compare as unsigned

    // The unset key is inserted second but must sort first, which also shows that it works as a
    // map key.
    std::map<TextId, int> byKey{{abc, 1}, {unset, 2}, {ab, 3}};
    EXPECT_EQ(2, byKey.begin()->second);
}

TEST(OpaqueType, AssignmentCopiesTheUnsetFlag)
{
    IntId set(5), unset;
    IntId target = set;
    EXPECT_EQ(5, target.value());
    target = unset;
    EXPECT_TRUE(target.isNull());
    // The value goes along with the flag: the old 5 must not remain behind an unset identifier.
    EXPECT_EQ(0, target.value());
    EXPECT_TRUE(unset.isNull());
    EXPECT_EQ(5, set.value());
}

TEST(OpaqueType, TextFormAndReadingFromMessageValues)
{
    EXPECT_EQ("-42", IntId(-42).toString());
    EXPECT_EQ("0", IntId(0).toString());
    EXPECT_EQ("", IntId().toString());

    struct Case {
        const char* text;
        bool unset;
        int value;
    };
    // Only the empty text gives an unset identifier. Otherwise leading white space and one sign
    // are taken, digits are read up to the first other character, and no digits at all give 0.
    // Values beyond the int range stop at its ends: 99999999999 becomes 2147483647. The row of
    // zeros shows that the value decides this, not the length. The least int is written as a
    // subtraction because 2147483648 does not fit an int literal.
    const Case cases[] = {
        {"", true, 0},
        {"  17", false, 17},
        {"\t\n-8", false, -8},
        {"+9", false, 9},
        {"12abc", false, 12},
        {"abc", false, 0},
        {"-", false, 0},
        {"99999999999", false, 2147483647},
        {"-99999999999", false, -2147483647 - 1},
        {"2147483648", false, 2147483647},
        {"-2147483648", false, -2147483647 - 1},
        {"0000000000000000000000000000000042", false, 42},
    };
    for (const Case& c : cases) {
        IntId id = IntId::fromString(c.text);
        EXPECT_EQ(c.unset, id.isNull()) << '"' << c.text << '"';
        EXPECT_EQ(c.value, id.value()) << '"' << c.text << '"';
    }
}

TEST(DistinctType, ValueSemantics)
{
    clocks::Sec zero, one(1L), also0(0L);
    EXPECT_EQ(0L, zero.value());
    EXPECT_EQ(zero, also0);
    EXPECT_LT(zero, one);
    EXPECT_GE(one, zero);
    // This type has no room for an unset flag: it is as large as the bare long, and its default is
    // simply 0.
    static_assert(sizeof(clocks::Sec) == sizeof(long));
    // Both hold an int; the different tag alone must rule out the conversion.
    static_assert(!std::is_convertible_v<OpaqueType<int, TestKeyTag>, IntId>);
}

// ---- scope guard ----

TEST(ScopeGuard, RunsOnEveryWayOutUnlessDismissed)
{
    // Ends at 2: one for leaving the block normally and one for leaving it by an exception. The
    // dismissed guard adds nothing.
    int runs = 0;
    {
        ScopeGuard g([&] { ++runs; });
    }
    try {
        ScopeGuard g([&] { ++runs; });
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    {
        ScopeGuard g([&] { ++runs; });
        g.dismiss();
    }
    // Destructors are noexcept by default, so an exception that got out of the guard's would end
    // the program. The guard has to swallow it.
    EXPECT_NO_THROW({ ScopeGuard g([] { throw 1; }); });
    EXPECT_EQ(2, runs);
}

// ---- clocks ----

TEST(Clocks, SourcesByNumber)
{
    // Numbers that stand for no clock give 0 instead of an error.
    EXPECT_EQ(0L, clocks::read(7).value());
    EXPECT_EQ(0, clocks::readMs(0));
    EXPECT_EQ(0, clocks::readUs(-1));
    int64_t rt = clocks::readMs(clocks::Realtime);
    // The bound lies in 2020 and is in milliseconds; a clock that returned seconds would be about
    // a thousand times too small.
    EXPECT_GT(rt, 1600000000000LL);
    // The two readings are taken at different moments, hence the 2 s of room.
    EXPECT_LE(std::llabs(clocks::realtimeSec().value() - rt / 1000), 2);
    EXPECT_LE(clocks::monotonicMs(), clocks::readMs(clocks::Monotonic));
    EXPECT_LE(clocks::monotonicUs() / 1000, clocks::monotonicMs() + 1);
    EXPECT_GE(clocks::readMs(clocks::Process), 0);
}

TEST(Clocks, TimezoneOffsetStaysWithinHalfADay)
{
    const char* saved = std::getenv("TZ");
    // Copied because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    std::string keep = saved ? saved : "";
    // offset is in seconds, positive east of UTC. EST5 is 5 h west, so -18000. XST-14 is 14 h
    // east, 50400 s, which is more than half a day and is folded to 50400 - 86400 = -36000.
    // Exactly 12 h keeps its sign either way.
    struct Case {
        const char* tz;
        int32_t offset;
    };
    // POSIX TZ strings: the sign is west of UTC.
    for (Case c : {Case{"UTC0", 0}, Case{"EST5", -18000}, Case{"XST-14", -36000}, Case{"YST-12", 43200},
                   Case{"ZST12", -43200}}) {
        // No tzset() follows here, so timezoneOffset() has to notice the new value by itself.
        setenv("TZ", c.tz, 1);
        EXPECT_EQ(c.offset, clocks::timezoneOffset()) << c.tz;
    }
    if (saved)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library drop the last zone tested; restoring the variable alone need not do
    // that.
    tzset();
}

// ---- calendar values ----

using zvtest::exceptionText;

TEST(CDateTime, LeapDaysAndNestedErrorTexts)
{
    struct Case {
        int y, m, d;
        const char* error; // null: accepted
    };
    // 2000 is a leap year because it divides by 400; 1900 divides by 100 only and is not. The
    // error texts show the nesting, with the outer function's name in front of the inner one's.
    const Case cases[] = {
        {2024, 2, 29, nullptr},
        {2000, 2, 29, nullptr},
        {2023, 2, 29, "CDateTime -- setDate -- setDay -- invalid day: 29"},
        {1900, 2, 29, "CDateTime -- setDate -- setDay -- invalid day: 29"},
        {2024, 4, 31, "CDateTime -- setDate -- setDay -- invalid day: 31"},
        {2023, 13, 1, "CDateTime -- setDate -- setMonth -- invalid month: 13"},
        {-1, 1, 1, "CDateTime -- setDate -- setYear -- invalid year: -1"},
        {2024, 1, 0, "CDateTime -- setDate -- setDay -- invalid day: 0"},
    };
    for (const Case& c : cases) {
        std::string got = exceptionText([&] { CDateTime(c.y, c.m, c.d, 0, 0, 0, 0); });
        EXPECT_EQ(c.error ? c.error : zvtest::kNoException, got) << c.y << "-" << c.m << "-" << c.d;
    }
}

TEST(CDateTime, SettersKeepWhatWasStoredBeforeTheFailure)
{
    CDateTime t;
    EXPECT_EQ("setTime -- setHour -- invalid hour: 24", exceptionText([&] { t.setTime(24, 0, 0, 0); }));
    // The fields are stored one after another, so hour 5 and minute 6 are already in place when
    // second -1 is refused. A failed call thus leaves a mixture, not the old time.
    EXPECT_EQ("setTime -- setSecond -- invalid second: -1", exceptionText([&] { t.setTime(5, 6, -1, 0); }));
    EXPECT_EQ(5, t.hour());
    EXPECT_EQ(6, t.minute());
    EXPECT_EQ(0, t.second());
    EXPECT_EQ("setTime -- setTenth -- invalid tenth: 10", exceptionText([&] { t.setTime(1, 2, 3, 10); }));

    EXPECT_EQ("setDate -- setMonth -- invalid month: 13", exceptionText([&] { t.setDate(2023, 13, 1); }));
    // The year was stored before the month failed; the month still has its default of 1.
    EXPECT_EQ(2023, t.year());
    EXPECT_EQ(1, t.month());
    EXPECT_EQ("lastDayOfAnyMonth -- invalid month passed", exceptionText([] { CDateTime::lastDayOfAnyMonth(2024, 0); }));
}

TEST(CDateTime, TextForms)
{
    CDateTime def;
    EXPECT_EQ("19020101 000000", def.asString());

    CDateTime t(2024, 1, 1, 9, 8, 7, 6);
    EXPECT_EQ("20240101 090807", t.asString());
    // These two words are accepted as names of the default form. Handed to strftime they would
    // come back as plain text.
    EXPECT_EQ(t.asString(), t.asString("short"));
    EXPECT_EQ(t.asString(), t.asString("long"));
    EXPECT_EQ(15u, t.asString().size());
    // No weekday or day of the year is passed in, so both have to be worked out from the date.
    EXPECT_EQ("Monday", t.asString("%A"));
    EXPECT_EQ("001", t.asString("%j"));
    EXPECT_EQ("20240101-090807", t.asString("%Y%m%d-%H%M%S"));
    EXPECT_EQ("Saturday 366", CDateTime(2016, 12, 31, 0, 0, 0, 0).asString("%A %j"));
    EXPECT_EQ("Monday", CDateTime(1, 1, 1, 0, 0, 0, 0).asString("%A"));
    // strftime returns 0 for an empty result as well as for one that does not fit its buffer, so
    // the empty format and the 300 characters end in the same error.
    EXPECT_EQ("asString -- strftime return error; possibly invalid format", exceptionText([&] { t.asString(""); }));
    EXPECT_EQ("asString -- strftime return error; possibly invalid format",
              exceptionText([&] { t.asString(std::string(300, 'x').c_str()); }));
    // The zone text differs between machines, so just the absence of an error is checked.
    EXPECT_NO_THROW(t.asString("%z %Z"));
}

TEST(CDateTime, FromLocalTime)
{
    const char* saved = std::getenv("TZ");
    std::string keep = saved ? saved : "";
    // With UTC0 local time equals UTC, which makes the expected text the same on any machine.
    setenv("TZ", "UTC0", 1);
    tzset();
    CDateTime t;
    t.setToLocalTime(1704067200 + 3600 + 61); // 2024-01-01 01:01:01 UTC
    EXPECT_EQ("20240101 010101", t.asString());
    EXPECT_EQ(0, t.tenth());
    if (saved)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---- GUIDs ----

TEST(CGuid, AcceptedTextFormsGiveOneValue)
{
    // Braces, dashes and upper case are independent options of the text form; the bare lower-case
    // digits are the reference.
    const CGuid expected(std::string("0123456789abcdef0123456789abcdef"));
    for (const char* text : {"{01234567-89ab-cdef-0123-456789abcdef}", "01234567-89AB-CDEF-0123-456789ABCDEF",
                             "0123456789abcdef0123456789abcdef", "{0123456789ABCDEF0123456789ABCDEF}"}) {
        EXPECT_EQ(expected, CGuid(std::string(text))) << text;
    }
    EXPECT_EQ("01234567-89ab-cdef-0123-456789abcdef", expected.toString());
    EXPECT_EQ("0123456789abcdef0123456789abcdef", expected.asString());
}

TEST(CGuid, RefusedTextFormsThrowAndLog)
{
    LogCapture log({{BC_UTIL, BL_ERROR}});
    for (const char* text : {
             "01234567-89abcdef-0123-456789abcdef",   // first dash only
             "0123456789ab-cdef0123456789abcdef",     // dash only after digit 12
             "01234567-89ab-cdef-0123-456789abcdef ", // trailing space
             "{01234567-89ab-cdef-0123-456789abcdef", // no closing brace
             "0123456789abcdef0123456789abcde",       // 31 digits
             "",
             "0123456789abcdef0123456789abcdeg",
         }) {
        // The inner braces matter: with parentheses the line would declare a function named g
        // instead of building a CGuid.
        EXPECT_EQ(std::string("invalid uuid string -- ") + text, exceptionText([&] { CGuid g{std::string(text)}; }));
        // A refusal is reported twice, in the exception and in the log, with different wording.
        EXPECT_TRUE(log.contains(std::string("Invalid guid - ") + text + "\n")) << text;
    }
}

TEST(CGuid, ByteOrders)
{
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    CGuid rfc(bytes, 16, CGuid::kRfcOrder);
    CGuid win(bytes, 16, CGuid::kWindowsOrder);
    EXPECT_EQ("00010203-0405-0607-0809-0a0b0c0d0e0f", rfc.toString());
    // Windows order reverses the bytes inside the first three fields, of 4, 2 and 2 bytes: 00 01
    // 02 03 becomes 03 02 01 00. The last eight bytes stay in place.
    EXPECT_EQ("03020100-0504-0706-0809-0a0b0c0d0e0f", win.toString());
    EXPECT_EQ(win.toString(), rfc.toStringWindowsOrder());
    EXPECT_EQ("00010203-0405-0607-0809-0a0b0c0d0e0f", rfc.toString()); // the value is unchanged
    EXPECT_EQ("000102030405060708090a0b0c0d0e0f", rfc.asString());
    EXPECT_EQ(std::string(32, '0'), CGuid().asString());
    EXPECT_TRUE(CGuid().isNull());
    EXPECT_FALSE(rfc.isNull());

    EXPECT_EQ("invalid guid data length", exceptionText([&] { CGuid g(bytes, 15, 0); }));
    EXPECT_EQ("guid data was NULL", exceptionText([] { CGuid g(nullptr, 16, 0); }));
}

TEST(CGuid, GeneratedGuidsAreVersion4AndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        CGuid g = CGuid::generate();
        const std::string& s = g.asString();
        ASSERT_EQ(32u, s.size());
        // Digit 12 opens the third group and holds the version. Digit 16 opens the fourth; its top
        // two bits are 1 and 0, which leaves 8, 9, a or b.
        EXPECT_EQ('4', s[12]) << s;
        EXPECT_NE(std::string("89ab").find(s[16]), std::string::npos) << s;
        seen.insert(s);
    }
    EXPECT_EQ(200u, seen.size());
}

} // namespace
