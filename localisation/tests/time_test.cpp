// Time and interval specifiers under TZ=UTC, in the "C" locale and in a
// named locale.
#include "localisation/CTranslator.h"
#include "localisation/FormattingContext.h"
#include "localisation/Formatters.h"
#include "localisation/tests/rdf_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace {

// Gives each test its own translator, published through gTranslator until the test ends.
class TimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        // Makes the C library read the new TZ value; localtime_r alone is not required to do so.
        // The setting then holds for the rest of the process.
        tzset();
    }
    TimeTest() { gTranslator = &t; }
    ~TimeTest() override { gTranslator = nullptr; }
    CTranslator t;
};

// Breaks the current time down with the C library, independently of the specifiers under test. The
// result must fit in 64 bytes with its NUL.
std::string todayIn(const char* pattern)
{
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, pattern, &tm);
    return buf;
}

constexpr int64_t kLeapDay = 1709210096; // 2024-02-29 12:34:56 UTC

TEST_F(TimeTest, PatternsInTwoLocales)
{
    const std::locale c = std::locale::classic();
    // Throws std::runtime_error when the system lacks this locale, so the test needs it installed.
    const std::locale fr("fr_FR.UTF-8");
    struct Case {
        // Points at the locals c and fr above, which outlive the table and the specifiers built
        // from it.
        const std::locale* locale;
        const char* pattern;
        int64_t time;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {&c, "%m/%d/%Y", 0, "01/01/1970"},
        {&c, "%B %d, %Y %I:%M:%S %p", 0, "January 01, 1970 12:00:00 AM"},
        {&c, "%A, %b %d %H%M%S %Z", kLeapDay, "Thursday, Feb 29 123456 UTC"},
        {&c, "%l:%M %p", kLeapDay, "12:34 PM"},
        {&fr, "%A %d %B %Y", kLeapDay, "jeudi 29 f\xc3\xa9vrier 2024"},
        {&fr, "%x", kLeapDay, "29/02/2024"},
        {&fr, "%a %b", 0, "jeu. janv."},
    };
    for (const auto& k : cases) {
        CTimeFormatSpecifier s("date", k.pattern, k.locale);
        std::string out;
        EXPECT_TRUE(s.formatTime(defaultTimeOffsetHook(), k.time, out));
        EXPECT_EQ(out, k.expected) << k.pattern;
    }
}

TEST_F(TimeTest, DirectivesConstantsAndTexts)
{
    EXPECT_EQ(TR(&t, "On %date1", 0), "On 01/01/1970");
    EXPECT_EQ(TR(&t, "%logtime1", kLeapDay), "20240229 123456");
    // Today's date is taken before and after the call, and either is accepted, so the test also
    // passes when midnight falls in between.
    const std::string before = todayIn("%m/%d/%Y");
    const std::string got = TR(&t, "Today is #date");
    const std::string after = todayIn("%m/%d/%Y");
    EXPECT_TRUE(got == "Today is " + before || got == "Today is " + after) << got;

    // The translator's locale follows SetLocale.
    ASSERT_TRUE(t.SetLocale("fr_FR.UTF-8"));
    EXPECT_EQ(TR(&t, "%longdate1", kLeapDay), "f\xc3\xa9vrier 29, 2024");
    ASSERT_TRUE(t.SetLocale("C"));
    EXPECT_EQ(TR(&t, "%longdate1", kLeapDay), "February 29, 2024");

    // Transport: signed decimal; an empty or bad text counts as 0.
    for (const auto& s : t.state().specifiers) {
        // Picks the date specifier out of the translator's own list to call formatText directly,
        // without a directive.
        if (s->name() != "date")
            continue;
        std::string out;
        EXPECT_TRUE(s->formatText(defaultTimeOffsetHook(), "", out));
        EXPECT_EQ(out, "01/01/1970");
        EXPECT_TRUE(s->formatText(defaultTimeOffsetHook(), "abc", out));
        EXPECT_EQ(out, "01/01/1970");
    }
    // -86400 is one day before the epoch, so the minus sign has to survive packing and unpacking.
    EXPECT_EQ(unpack_ex_tr(&t, EX_TR("at %date1", int64_t(-86400))), "at 12/31/1969");

    // A time the calendar cannot hold: the directive gives the empty text.
    EXPECT_EQ(TR(&t, "[%date1]", std::numeric_limits<int64_t>::max()), "[]");
    // A time specifier reads an integer, nothing else.
    EXPECT_EQ(TR(&t, "[%date1]", "yesterday"), "[%date1]");
}

TEST_F(TimeTest, OffsetHookShiftsTimes)
{
    struct Provider : TimeOffsetProvider {
        // A constant hour, unlike the default offset of 60 seconds, so the output shows which of
        // the two was applied.
        int64_t offsetFor(int64_t) const override { return 3600; }
    };
    // A reference to the thread's own configuration: changes act on the TR calls that follow and
    // would leak into later tests without the reset at the end. The checks are EXPECT, so a failed
    // one does not skip that reset.
    TimeOffsetHook& hook = TranslatorConfiguration::forThisThread().hook;
    hook.defaultOffset = 60;
    EXPECT_EQ(TR(&t, "%time1", 0), "00:01:00"); // a provider is asked only for non-zero times
    hook.provider = std::make_shared<Provider>();
    EXPECT_EQ(TR(&t, "%time1", 0), "00:01:00");
    // 1 + 3600 = 3601 seconds. The default offset is not added on top of the provider's.
    EXPECT_EQ(TR(&t, "%time1", 1), "01:00:01");
    // Shifted past the 64-bit range: a time that cannot be broken down.
    EXPECT_EQ(TR(&t, "%time1", std::numeric_limits<int64_t>::max()), "");
    EXPECT_EQ(unpack_ex_tr(&t, "#!$arg1=9223372036854775807;body=%time1"), "");
    hook = TimeOffsetHook{};
}

TEST_F(TimeTest, IntervalTable)
{
    struct Case {
        const char* text;
        uint64_t seconds;
        const char* expected;
    };
    // A larger unit is used only when more than one whole unit is left: 3601 gives 1 hour and 1
    // second, but exactly 3600 stays 60 minutes. The first row is 86400 + 7200 + 180 + 4. Units
    // missing from the name are skipped, and a rest too small for the last unit is dropped, as
    // with 59 under Hm.
    const std::vector<Case> cases = {
        {"%timeinterval1", 93784, "1 day(s), 2 hour(s), 3 minute(s) and 4 second(s)"},
        {"%timeinterval1", 3600, "60 minute(s)"},
        {"%timeinterval1", 60, "60 second(s)"},
        {"%timeinterval1", 3601, "1 hour(s) and 1 second(s)"},
        {"%timeinterval1", 0, ""},
        {"%timeintervalDHm1", 8 * 86400 + 5, "8 day(s)"},
        {"%timeintervalHm1", 59, ""},
        {"%timeinterval1", 31556926ull * 2 + 2629744ull, "2 year(s), 1 month(s) and 1 second(s)"},
        {"%timeintervalYMWDHmS1", 1209601, "2 week(s) and 1 second(s)"},
        {"#timeinterval", 5, ""},
        // Months beyond 32 bits: the count is held in 32 bits, and what is
        // left is still the remainder of the whole quotient.
        {"%timeintervalMS1", 11294663749337535ull, "1 month(s) and 7 second(s)"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(TR(&t, k.text, k.seconds), k.expected) << k.text << " " << k.seconds;
    // The same from a packed text, whose seconds come from outside.
    EXPECT_EQ(unpack_ex_tr(&t, "#!$arg1=11294663749337535;body=%timeintervalMS1"), "1 month(s) and 7 second(s)");
    const std::string largest = std::to_string(std::numeric_limits<uint64_t>::max());
    // This many seconds make about seven million million months, far beyond 32 bits, so the number
    // printed is what the 32-bit count keeps.
    EXPECT_EQ(unpack_ex_tr(&t, "#!$arg1=" + largest + ";body=%timeintervalM1"), "972784993 month(s)");
    EXPECT_EQ(TR(&t, "%timeinterval1", "soon"), "%timeinterval1");
}

TEST_F(TimeTest, IntervalTextsAreTranslatedAndPatternsChangeTheOrder)
{
    // The process id in the name keeps parallel runs out of each other's directory.
    const std::string dir = std::filesystem::temp_directory_path() / ("nls-time-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/de.rdf";
    rdf::write(path, rdf::standard({{"%1$u hour(s)", {{"%1$u Stunde(n)"}}},
                                    {"%1$u minute(s)", {{"%1$u Minute(n)"}}},
                                    {"and", {{"und"}}},
                                    {"On %date1", {{"Am %date1"}}}},
                                   {{"timeinterval", "mH"}, {"date", "%d.%m.%Y"}},
                                   {{"nix_locale", "de_DE.UTF-8"}}));
    ASSERT_TRUE(t.LoadRDF(path, "de-de", true, false));
    // The file is deleted before the checks, which therefore rely on what LoadRDF has already
    // read.
    std::filesystem::remove_all(dir);
    // 3720 seconds are split into 1 hour and 2 minutes. The pattern "mH" sets just the order of
    // output, so minutes come first, and the joining "and" is translated as well.
    EXPECT_EQ(TR(&t, "%timeinterval1", 3720), "2 Minute(n) und 1 Stunde(n)");
    EXPECT_EQ(TR(&t, "On %date1", kLeapDay), "Am 29.02.2024");
    // The dots come from the de_DE.UTF-8 locale named in the file's settings, so that locale must
    // be installed.
    EXPECT_EQ(TR(&t, "%1$d", 1234567), "1.234.567");
}

} // namespace
