#define OPENSSL_SUPPRESS_DEPRECATED
#include "security/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

using namespace crypto;

namespace {

std::string digestHex(uint32_t alg, const std::string& data)
{
    return util::toHex(hash::digest(hash::getEngine(), alg, data.data(), data.size()));
}

security::SecureBuffer<unsigned char> key(const std::string& k, unsigned char mode = security::NoOp)
{
    return security::SecureBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(k.data()), k.size(), mode);
}

std::string hmacHex(uint32_t alg, const std::string& k, const std::string& data)
{
    return util::toHex(mac::compute(mac::getEngine(), mac::HMAC, alg, key(k), data.data(), data.size()));
}

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

} // namespace

// FIPS 180-4 examples and RFC 1321 (MD5).
TEST(Hash, KnownAnswers)
{
    struct Case {
        uint32_t alg;
        std::string in;
        const char* out;
    } cases[] = {
        {hash::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {hash::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {hash::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {hash::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {hash::SHA1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {hash::SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {hash::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {hash::SHA256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {hash::SHA384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {hash::SHA512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(digestHex(c.alg, c.in), c.out) << c.alg << " " << c.in;
}

// SHA-1 through the engine's stream: a million 'a' in many small updates,
// and every length around the padding boundaries against OpenSSL's SHA1().
TEST(Hash, Sha1AcrossBlockBoundaries)
{
    auto s = hash::createStream(hash::getEngine(), hash::SHA1);
    std::string chunk(1000, 'a');
    for (int i = 0; i < 1000; ++i)
        s->update(chunk.data(), chunk.size());
    EXPECT_EQ(util::toHex(s->finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

    std::string data;
    for (size_t n = 0; n <= 200; ++n) {
        unsigned char ref[20];
        SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), ref);
        auto st = hash::createStream(hash::getEngine(), hash::SHA1);
        for (size_t i = 0; i < data.size(); i += 7)
            st->update(data.data() + i, std::min<size_t>(7, data.size() - i));
        EXPECT_EQ(util::toHex(st->finish()), util::toHex(ref, 20)) << n;
        data.push_back(static_cast<char>(n * 31 + 1));
    }
}

TEST(Hash, FinishIsCachedAndSizesAreKnown)
{
    for (uint32_t alg = 1; alg <= 6; ++alg) {
        auto s = hash::createStream(hash::getEngine(), alg);
        s->update("abc", 3);
        util::Buffer first = s->finish();
        s->update("more", 4);
        EXPECT_EQ(s->finish(), first);
        EXPECT_EQ(first.size(), s->hashSize());
        EXPECT_EQ(s->algorithm(), alg);
    }
    EXPECT_EQ(hash::Engine::blockSize(hash::SHA384), 128u);
    for (uint32_t bad : {0u, 7u}) {
        try {
            hash::createStream(hash::getEngine(), bad);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "unimplemented hash algorithm -- " + std::to_string(bad));
        }
        EXPECT_THROW(hash::Engine::hashSize(bad), std::runtime_error);
    }
}

// RFC 4231 (SHA-256, SHA-512) and RFC 2202 (SHA-1).
TEST(Hmac, KnownAnswers)
{
    struct Case {
        uint32_t alg;
        std::string key;
        std::string data;
        const char* out;
    } cases[] = {
        {hash::SHA256, std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {hash::SHA256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {hash::SHA256, std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hash::SHA256, std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {hash::SHA256, std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {hash::SHA512, std::string(20, '\x0b'), "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {hash::SHA1, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hmacHex(c.alg, c.key, c.data), c.out) << c.out;
}

// Keys around the block size against the library's HMAC, for every digest.
TEST(Hmac, MatchesLibraryAtBlockBoundaries)
{
    const EVP_MD* mds[] = {EVP_md5(), EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()};
    const std::string data = "message";
    for (uint32_t alg = 1; alg <= 6; ++alg) {
        size_t block = static_cast<size_t>(hash::Engine::blockSize(alg));
        for (size_t len : {size_t(0), size_t(1), block - 1, block, block + 1}) {
            std::string k(len, '\x5c');
            unsigned char ref[EVP_MAX_MD_SIZE];
            unsigned int refLen = 0;
            HMAC(mds[alg - 1], k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(data.data()),
                 data.size(), ref, &refLen);
            EXPECT_EQ(hmacHex(alg, k, data), util::toHex(ref, refLen)) << alg << " key " << len;
        }
    }
    EXPECT_THROW(mac::compute(mac::getEngine(), 2, hash::SHA256, key("k"), "x", 1), std::runtime_error);
}

TEST(Hmac, ScrambledAndEncryptedKeysGiveTheSameMac)
{
    std::string expected = hmacHex(hash::SHA256, "Jefe", "what do ya want for nothing?");
    auto s = mac::compute(mac::getEngine(), mac::HMAC, hash::SHA256, key("Jefe", security::Obfuscate),
                          "what do ya want for nothing?", 28);
    EXPECT_EQ(util::toHex(s), expected);
}

TEST(CryptoUtil, HexAndBase64)
{
    EXPECT_EQ(util::toHex(nullptr, 0), "");
    EXPECT_EQ(util::toHex("\x01\xab", 2), "01ab");
    std::string big(0xA00000, 'a');
    EXPECT_EQ(util::toHex(big.data(), big.size()).size(), 2u * 0xA00000);
    big.push_back('a');
    try {
        util::toHex(big.data(), big.size());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "binLen too long [10485761]");
    }
    util::Buffer ab = util::bytesFromRange("ab", 2);
    EXPECT_EQ(util::toBase64(ab), "YWI=");
    EXPECT_EQ(util::toBase64Url(ab), "YWI");
}

TEST(CryptoUtil, OpenSSLErrorText)
{
    ERR_clear_error();
    try {
        util::throwOpenSSLError("plain");
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "plain");
    }
    ERR_put_error(ERR_LIB_EVP, 0, ERR_R_MALLOC_FAILURE, __FILE__, __LINE__);
    try {
        util::throwOpenSSLError("with queue");
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("with queue : (", 0), 0u) << e.what();
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Random, FillsAndNeverFallsBackQuietly)
{
    unsigned char a[32] = {}, b[32] = {};
    EXPECT_EQ(rand::getEngine().fill(a, sizeof a), a);
    rand::getEngine().fill(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

    // A generator that fails must surface as an error.
    static RAND_METHOD failing = {};
    failing.bytes = [](unsigned char*, int) { return 0; };
    failing.status = [] { return 0; };
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    unsigned char c[16] = {};
    EXPECT_THROW(rand::getEngine().fill(c, sizeof c), std::runtime_error);
    RAND_set_rand_method(RAND_OpenSSL());
    EXPECT_NO_THROW(rand::getEngine().fill(c, sizeof c));
}
