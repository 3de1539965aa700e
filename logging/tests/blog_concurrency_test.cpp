// Many threads logging at once: no line is torn, and the guard's slot read
// stays sound while the configuration is replaced underneath it.
#include "logging/BlogConfig.h"
#include "logging/blog.h"
#include "logging/tests/BlogTestSupport.h"

#include <atomic>
#include <regex>
#include <thread>

using namespace blogtest;

namespace {

// Keep this below 11: the patterns in these tests match the thread number as a single digit.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 400;

// Runs the guard and the print the way callers do, and returns only after all threads are joined,
// so the caller may then close and read the files.
void logFromThreads(int category)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, category] {
            for (int i = 0; i < kLinesPerThread; ++i)
                if (blogEnabled(category, BL_INFO))
                    blogPrintf(category, BL_INFO, "thread %d line %d %s\n", t, i, "payload-payload-payload");
        });
    }
    for (auto& th : threads)
        th.join();
}

void expectWholeLines(const std::string& text, const std::regex& shape)
{
    const auto lines = splitLines(text);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++); // each thread's lines in order, none lost
    }
}

TEST(BlogConcurrency, SharedFileOutletsNeverInterleaveLines)
{
    TempDir dir;
    quietRegistry();
    const std::string plainPath = dir.file("plain.log");
    const std::string colourPath = dir.file("colour.log");
    {
        // Both outlets are registered under one lock, which ends with this block, before the
        // threads start.
        BlogConfigWriteLock lock;
        auto* plain = new CPathLogOutlet(plainPath, false, 0);
        FILE* stream = fopen(colourPath.c_str(), "w");
        // The true hands the stream over: the registry reset closes it. The next test passes false
        // and calls fclose itself.
        auto* coloured = new CFILELogOutlet(stream, "colour", true, 1);
        blogOwnedOutlets() = {plain, coloured};
        attachOutlet(blogOutletTable(), BC_USER, BL_INFO, plain);
        attachOutlet(blogOutletTable(), BC_USER, BL_INFO, coloured);
    }
    logFromThreads(BC_USER);
    quietRegistry(); // closes both files
    expectWholeLines(readFile(plainPath),
                     std::regex("\\d{8} [0-9:]{8} [ 0-9]{6} \\d+:[^(]*\\(t\\d{5}\\) USER:INFO>thread (\\d) line (\\d+) "
                                "payload-payload-payload"));
    std::string colour = readFile(colourPath);
    // Checked first because substr throws when its start lies past the end.
    ASSERT_GE(colour.size(), 4u);
    EXPECT_EQ(colour.substr(colour.size() - 4), "\033[0m"); // written when the outlet closes
    colour.resize(colour.size() - 4);
    expectWholeLines(colour,
                     std::regex("\033\\[0m\033\\[2;33m\\d{8} [0-9:]{8} \033\\[1;33m[ 0-9]{6}.*USER\033\\[0m:"
                                "\033\\[1;32mINFO\033\\[0m>thread (\\d) line (\\d+) payload-payload-payload"));
}

// Each message goes out once per outlet, giving 2 * 8 * 400 = 6400 lines in one file. Order per
// thread is not checked, because the two outlets' copies mix.
TEST(BlogConcurrency, TwoColouredOutletsOnOneStreamKeepLinesWhole)
{
    TempDir dir;
    quietRegistry();
    const std::string path = dir.file("shared.log");
    FILE* stream = fopen(path.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    {
        BlogConfigWriteLock lock;
        // Like two sections that both name the same standard stream.
        auto* first = new CFILELogOutlet(stream, "first", false, 1);
        auto* second = new CFILELogOutlet(stream, "second", false, 1);
        blogOwnedOutlets() = {first, second};
        attachOutlet(blogOutletTable(), BC_USER, BL_INFO, first);
        attachOutlet(blogOutletTable(), BC_USER, BL_INFO, second);
    }
    logFromThreads(BC_USER);
    // Has to come before fclose: the outlets write their colour reset to the stream as they close.
    quietRegistry();
    fclose(stream);
    const std::regex shape("\033\\[0m\033\\[2;33m\\d{8} [0-9:]{8} .*USER\033\\[0m:\033\\[1;32mINFO\033\\[0m>"
                           "thread \\d line \\d+ payload-payload-payload");
    std::string text = readFile(path);
    // Each outlet ends with a colour reset when it closes.
    ASSERT_GE(text.size(), 8u);
    // Two outlets, each leaving a reset of 4 bytes, make the 8 bytes.
    EXPECT_EQ(text.substr(text.size() - 8), "\033[0m\033[0m");
    text.resize(text.size() - 8);
    const auto lines = splitLines(text);
    EXPECT_EQ(lines.size(), static_cast<size_t>(2 * kThreads * kLinesPerThread));
    for (const std::string& line : lines)
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(BlogConcurrency, ReconfiguringWhileThreadsLog)
{
    TempDir dir;
    quietRegistry();
    const std::string ini = dir.file("blog.ini");
    // Announcements are off so that the library's own lines stay out of the file; they would not
    // match the patterns below.
    writeFile(ini, "[blog/a]\noutput=" + dir.file("a.log") + "\nannouncements=0\ncategory.SOCK=info\n");
    std::atomic<bool> done{false};
    // Switches between a configuration with an outlet and none at all. Lines logged while there is
    // none are dropped, so this test checks the shape of the lines and not their number.
    std::thread reconfigure([&] {
        for (int i = 0; i < 20 && !done; ++i) {
            blogReadConfig(ini);
            blogReset(true);
        }
    });
    logFromThreads(BC_SOCK);
    // Ends the rounds early once the loggers are finished. The join must precede the final read,
    // or a late reset could remove that configuration.
    done = true;
    reconfigure.join();
    // The configuration in force at the end still delivers.
    blogReadConfig(ini);
    if (blogEnabled(BC_SOCK, BL_INFO))
        blogPrintf(BC_SOCK, BL_INFO, "last line\n");
    blogReadConfig("");
    quietRegistry();
    // Whatever reached the file are whole lines, the last one last.
    const auto lines = splitLines(readFile(dir.file("a.log")));
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(".*SOCK:INFO>last line"))) << lines.back();
    // Stops one short of the end, since the last line has a text of its own and was checked above.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(".*SOCK:INFO>thread \\d line \\d+ payload-payload-payload")))
            << lines[i];
}

} // namespace
