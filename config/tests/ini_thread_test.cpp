// Threads of one process share a file through their own store objects or
// one shared object, and a caching store over it.
#include "config/CINIFileConfigDB.h"
#include "config/CachingConfigDB.h"
#include "config/tests/test_util.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(IniThreads, WritersOnOneFileLoseNoUpdate)
{
    config_test::TempDir dir;
    const std::string path = dir.file("settings.ini");
    CINIFileConfigDB shared(path, "S");
    constexpr int kThreads = 4;
    constexpr int kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CINIFileConfigDB own(path, "S");
            AConfigDB& db = (t % 2) ? static_cast<AConfigDB&>(own) : shared;
            for (int i = 0; i < kKeys; ++i) {
                db.writeValue("t" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
                (void)db.getKeyNames();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(shared.getKeyCount(), static_cast<size_t>(kThreads * kKeys));
}

TEST(IniThreads, CachingStoreUnderConcurrentUse)
{
    config_test::TempDir dir;
    CINIFileConfigDB file(dir.file("settings.ini"));
    CachingConfigDB cache(&file);
    cache.configure(true, 86400000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                cache.setInt("k" + std::to_string(t), i);
                EXPECT_EQ(cache.getInt("k" + std::to_string(t), -1), i);
                (void)cache.readValue("k" + std::to_string((t + 1) % 4));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(file.getInt("k" + std::to_string(t), -1), 19);
}

} // namespace
