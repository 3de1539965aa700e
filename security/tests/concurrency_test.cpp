// Thread-heavy checks, also run under ThreadSanitizer.
#include "security/AuthMessage.h"
#include "security/SecureBuffer.h"
#include "security/tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace security;

TEST(Concurrency, TaggedKeyRaceEndsWithOneKey)
{
    CAuthMessageManagerBase manager;
    for (int round = 0; round < 10; ++round) {
        const std::string tag = "tag" + std::to_string(round);
        std::vector<std::string> keys(8);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < keys.size(); ++i)
            threads.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                keys[i] = manager.getOrCreateKey(tag);
            });
        go = true;
        for (auto& t : threads)
            t.join();
        for (const std::string& k : keys)
            EXPECT_EQ(k, keys[0]);
        EXPECT_EQ(manager.getKey(tag), keys[0]);
    }
}

// Clones share one key; threads reading and dropping them must not disturb
// each other, and the last one standing still decrypts.
TEST(Concurrency, SharedKeyAcrossThreads)
{
    REQUIRE_KEYRING();
    sectest::TempDir dir;
    registerLevelText(SameUser, dir.path() + "/master.key");
    for (unsigned char mode : {SameProcess, SameUser}) {
        SecureBuffer<char> original("concurrent secret", 17, mode);
        std::string text = original.serialize();
        std::vector<std::thread> threads;
        std::atomic<int> bad{0};
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([&, i] {
                for (int j = 0; j < 20; ++j) {
                    SecureBuffer<char> mine = (i % 2) ? SecureBuffer<char>(original)
                                                      : SecureBuffer<char>::deserialize(text, SameProcess);
                    if (sectest::str(mine) != "concurrent secret")
                        ++bad;
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(sectest::str(original), "concurrent secret");
    }
}
