// Real bash sessions captured on a pty (tests/data/capture_sessions.py): the
// shell's bytes fed to a 25 x 80 emulator read back, at each checkpoint, as
// the rows and cursor that a terminal shows.
#include "remote_shell/emulator/tests/emulator_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The offset counts from the start of the capture, not from the checkpoint before. Row and column
// count from 0.
struct Checkpoint {
    size_t at = 0;
    int row = 0;
    int column = 0;
    std::vector<std::string> rows;
};

// A file that can't be opened gives an empty string and a failed expectation, but the caller goes
// on; the test's own assertions then stop it.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An "at" line opens a checkpoint and the lines after it fill that one, so it must come first.
// Other lines are skipped.
std::vector<Checkpoint> readCheckpoints(const std::string& path)
{
    std::istringstream in(readFile(path));
    std::vector<Checkpoint> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("at ", 0) == 0) {
            out.emplace_back();
            out.back().at = std::stoul(line.substr(3));
        } else if (line.rfind("cursor ", 0) == 0) {
            std::istringstream words(line.substr(7));
            words >> out.back().row >> out.back().column;
        } else if (!line.empty() && line[0] == '|') {
            // The leading bar is cut off; it lets a blank row have a line and keeps a row's
            // leading spaces.
            out.back().rows.push_back(line.substr(1));
        }
    }
    return out;
}

class Vt102Session : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ::testing::internal::CaptureStderr(); }
    void TearDown() override { EXPECT_EQ(::testing::internal::GetCapturedStderr(), ""); }
};

TEST_P(Vt102Session, RowsReadBackAsTheTerminalShowsThem)
{
    const std::string base = std::string(ZV_EMULATOR_TEST_DATA) + "/" + GetParam();
    const std::string bytes = readFile(base + ".out");
    const std::vector<Checkpoint> checkpoints = readCheckpoints(base + ".screens");
    ASSERT_FALSE(checkpoints.empty());

    // The command filter's size.
    vt102test::RecordingEmulator e(25, 80, 500);
    size_t fed = 0;
    for (const Checkpoint& c : checkpoints) {
        ASSERT_LE(c.at, bytes.size());
        ASSERT_EQ(c.rows.size(), 25u);
        // Only the bytes since the last checkpoint are fed, so offsets must not decrease and must
        // fall between whole characters. Escape sequences may span two checkpoints.
        e.feed(std::string_view(bytes).substr(fed, c.at - fed));
        fed = c.at;
        SCOPED_TRACE("after byte " + std::to_string(c.at));
        // The image is one array of 80 cells per row. The cursor changes only colours in it, which
        // rowText doesn't read.
        auto image = e.currentScreen().cookedImage();
        for (int y = 0; y < 25; ++y)
            EXPECT_EQ(vt102test::rowText(image.get() + y * 80, 80), c.rows[static_cast<size_t>(y)]) << "row " << y;
        EXPECT_EQ(e.currentScreen().cursorY(), c.row);
        EXPECT_EQ(e.currentScreen().cursorX(), c.column);
    }
    // A shell asks nothing of its terminal here.
    EXPECT_TRUE(e.replies.empty());
}

// Each name stands for a pair of data files, .out with the bytes and .screens with the
// checkpoints.
INSTANTIATE_TEST_SUITE_P(Bash, Vt102Session, ::testing::Values("bash_edit", "bash_wrap", "bash_less"));

} // namespace
