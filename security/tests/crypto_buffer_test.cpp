// The byte buffer's in-place and heap storage, and the one-shot digests that
// reuse a context per thread.
#include "security/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace crypto;

namespace {

std::string bytes(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + 7 * i);
    return s;
}

} // namespace

// Sizes on both sides of the in-place limit, moved, copied and resized.
TEST(CryptoBuffer, KeepsItsBytesAcrossMovesAndGrowth)
{
    for (size_t n : {size_t(0), size_t(1), size_t(20), size_t(64), size_t(65), size_t(300)}) {
        const std::string want = bytes(n, 'a');
        util::Buffer a(want.data(), want.size());
        util::Buffer moved(std::move(a));
        EXPECT_EQ(moved.str(), want) << n;
        EXPECT_TRUE(a.empty()) << n;
        EXPECT_EQ(a.size(), 0u) << n;

        util::Buffer assigned(bytes(10, 'z').data(), 10);
        assigned = std::move(moved);
        EXPECT_EQ(assigned.str(), want) << n;
        EXPECT_TRUE(moved.empty()) << n;

        util::Buffer copy(assigned);
        EXPECT_EQ(copy, assigned) << n;
        copy.resize(n + 100); // grows past the in-place limit
        EXPECT_EQ(copy.str().substr(0, n), want) << n;
        EXPECT_EQ(copy.str().substr(n), std::string(100, '\0')) << n;
        copy.resize(n / 2);
        copy.resize(n);
        EXPECT_EQ(copy.str(), want.substr(0, n / 2) + std::string(n - n / 2, '\0')) << n;

        // A buffer emptied by a move is usable again.
        a.assign("xyz", 3);
        EXPECT_EQ(a.str(), "xyz");
    }
}

// The one-shot digest gives the stream's bytes whatever ran before it on
// the thread: another algorithm, another length, a stream of its own.
TEST(OneShotDigest, MatchesTheStreamWhenAlgorithmsInterleave)
{
    const std::string data = bytes(1000, 'q');
    for (size_t len : {size_t(0), size_t(3), size_t(55), size_t(56), size_t(64), size_t(65), size_t(1000)}) {
        for (uint32_t alg : {hash::SHA1, hash::SHA256, hash::SHA1, hash::SHA512, hash::SHA224, hash::SHA384,
                             hash::MD5, hash::SHA1}) {
            auto s = hash::createStream(hash::getEngine(), alg);
            s->update(data.data(), len);
            const util::Buffer streamed = s->finish();
            EXPECT_EQ(hash::digest(hash::getEngine(), alg, data.data(), len), streamed) << alg << " " << len;
        }
    }
    EXPECT_EQ(util::toHex(hash::sha1(hash::getEngine(), "abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(OneShotDigest, EachThreadHasItsOwnContext)
{
    const std::string data = bytes(4096, 'r');
    const util::Buffer want1 = hash::sha1(hash::getEngine(), data.data(), data.size());
    const util::Buffer want256 = hash::sha256(hash::getEngine(), data.data(), data.size());
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const bool first = (i + t) % 2 == 0;
                const util::Buffer got = first ? hash::sha1(hash::getEngine(), data.data(), data.size())
                                               : hash::sha256(hash::getEngine(), data.data(), data.size());
                if (got != (first ? want1 : want256))
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}
