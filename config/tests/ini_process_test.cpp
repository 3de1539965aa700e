// Several processes on one file: the lock keeps every update, and a writer
// killed in the middle of a rewrite leaves a whole file behind.
#include "config/CINIFileConfigDB.h"
#include "config/IniDocument.h"
#include "config/Properties.h"
#include "config/tests/test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using config_test::TempDir;

namespace {

int waitChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(IniProcesses, ConcurrentWritersLoseNoUpdate)
{
    TempDir dir;
    const std::string path = dir.file("settings.ini");
    CINIFileConfigDB(path).writeValue("seed", "1");
    constexpr int kWriters = 3;
    constexpr int kKeys = 40;
    pid_t children[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        children[w] = ::fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            int rc = 0;
            try {
                CINIFileConfigDB db(path, "Pinned");
                for (int i = 0; i < kKeys; ++i) {
                    db.writeValue("w" + std::to_string(w) + "_" + std::to_string(i), std::to_string(i));
                    // Readers share the file while it is being replaced.
                    if (db.readValue("seed", "", "\\") != "1" && CINIFileConfigDB(path).readValue("seed") != "1")
                        rc = 3;
                }
            } catch (...) {
                rc = 2;
            }
            ::_exit(rc);
        }
    }
    for (pid_t pid : children) {
        int status = waitChild(pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    CINIFileConfigDB db(path, "Pinned");
    EXPECT_EQ(db.getKeyCount(), static_cast<size_t>(kWriters * kKeys));
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kKeys; ++i)
            EXPECT_EQ(db.readValue("w" + std::to_string(w) + "_" + std::to_string(i)), std::to_string(i));
    EXPECT_EQ(CINIFileConfigDB(path).readValue("seed"), "1");
}

// A writer that dies in the middle of a large rewrite: the file size limit
// stops the new file half way, with SIGXFSZ ending the process (its default)
// or, where that signal is ignored as the program does, failing the write.
class KilledWriter : public ::testing::TestWithParam<bool> {};

TEST_P(KilledWriter, LeavesTheOldFileWhole)
{
    const bool signalIgnored = GetParam();
    TempDir dir;
    const std::string path = dir.file("settings.ini");
    constexpr int kKeys = 3000;
    auto fill = [](AConfigDB& db, const std::string& generation) {
        for (int i = 0; i < kKeys; ++i)
            db.writeValue("key" + std::to_string(i), generation + std::string(60, '.'), "big\\s" + std::to_string(i % 30));
    };
    Properties first;
    fill(first, "old");
    CINIFileConfigDB(path).copySectionsFrom(first);
    const std::string before = config_test::readFile(path);
    ASSERT_GT(before.size(), 200000u);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, signalIgnored ? SIG_IGN : SIG_DFL);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = before.size() / 2;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Properties next;
        fill(next, "new");
        int rc = 1;
        try {
            CINIFileConfigDB(path).copySectionsFrom(next);
        } catch (const std::runtime_error& e) {
            rc = std::string(e.what()).find("CINIFileConfigDB::copySectionsFrom -- ") == 0 ? 0 : 2;
        }
        ::_exit(rc);
    }
    int status = waitChild(pid);
    if (signalIgnored) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed rewrite was not reported";
    } else {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    }
    EXPECT_EQ(config_test::readFile(path), before);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, signalIgnored ? 1u : 2u);

    // The next rewrite works and clears away what the dead writer left.
    CINIFileConfigDB db(path);
    EXPECT_TRUE(db.ioTest());
    EXPECT_EQ(db.readValue("key7", "", "big\\s7"), "old" + std::string(60, '.'));
    files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

INSTANTIATE_TEST_SUITE_P(IniProcesses, KilledWriter, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SignalIgnored" : "SignalKills"; });

} // namespace
