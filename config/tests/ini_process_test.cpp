// Several processes on one file: the lock keeps every update, and a writer
// killed in the middle of a rewrite leaves a whole file behind.
#include "config/CINIFileConfigDB.h"
#include "config/IniDocument.h"
#include "config/Properties.h"
#include "config/tests/test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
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

// Runs `body` in `count` processes at once (released together) and expects
// each to end with 0.
template <class Body>
void inProcesses(int count, Body body)
{
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < count; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char c;
            (void)!::read(go[0], &c, 1); // returns at the close below
            int rc = 0;
            try {
                rc = body(p);
            } catch (...) {
                rc = 2;
            }
            ::_exit(rc);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
        const int status = waitChild(pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a write failed, 3: a present key read as missing";
    }
}

// Many writers and readers on one file: every one gets its turn (no write
// gives up), and a present key never reads as the default.
TEST(IniProcesses, EveryWriterAndReaderGetsItsTurn)
{
    TempDir dir;
    const std::string path = dir.file("settings.ini");
    CINIFileConfigDB(path).writeValue("seed", "1");
    inProcesses(8, [&](int p) {
        CINIFileConfigDB db(path);
        for (int i = 0; i < 60; ++i) {
            if (p < 4)
                db.writeValue("p" + std::to_string(p), std::to_string(i));
            for (int r = 0; r < 4; ++r)
                if (db.readValue("seed", "missing") != "1")
                    return 3;
        }
        return 0;
    });
    CINIFileConfigDB db(path);
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(db.readValue("p" + std::to_string(p)), "59");
}

// Readers and writers queue on a lock file beside the settings file, which
// no rewrite replaces; a change holds it from its read to its rename.
TEST(IniProcesses, ChangesHoldTheLockFileBesideTheSettings)
{
    TempDir dir;
    const std::string path = dir.file("settings.ini");
    CINIFileConfigDB db(path);
    db.writeValue("k", "1");
    bool checked = false;
    db.updateValues([&](std::map<std::string, std::string>& values) {
        const int other = ::open(dir.file(".settings.ini.lock").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0) << "the lock file is not held";
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(other);
        checked = true;
        values["k"] = "2";
        return true;
    });
    EXPECT_TRUE(checked);
    EXPECT_EQ(db.readValue("k"), "2");
    // Free again once the change is written.
    const int other = ::open(dir.file(".settings.ini.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST(IniProcesses, SharedCounterLosesNoIncrement)
{
    TempDir dir;
    const std::string path = dir.file("counts.ini");
    constexpr int kProcesses = 8;
    constexpr int kIncrements = 25;
    inProcesses(kProcesses, [&](int) {
        CINIFileConfigDB db(path, "zvclient");
        for (int i = 0; i < kIncrements; ++i) {
            db.updateValues([](std::map<std::string, std::string>& values) {
                values["count"] = std::to_string(std::stoi(values.count("count") ? values["count"] : "0") + 1);
                return true;
            });
        }
        return 0;
    });
    EXPECT_EQ(CINIFileConfigDB(path, "zvclient").getInt("count", -1), kProcesses * kIncrements);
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
        // The lock file beside the settings file stays.
        if (e.path().extension() != ".lock")
            ++files;
    }
    EXPECT_EQ(files, signalIgnored ? 1u : 2u);

    // The next rewrite works and clears away what the dead writer left.
    CINIFileConfigDB db(path);
    EXPECT_TRUE(db.ioTest());
    EXPECT_EQ(db.readValue("key7", "", "big\\s7"), "old" + std::string(60, '.'));
    files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // The lock file beside the settings file stays.
        if (e.path().extension() != ".lock")
            ++files;
    }
    EXPECT_EQ(files, 1u);
}

INSTANTIATE_TEST_SUITE_P(IniProcesses, KilledWriter, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SignalIgnored" : "SignalKills"; });

} // namespace
