#include "security/rsa.h"
#include "security/tests/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace crypto;

namespace {

std::string readData(const std::string& name)
{
    std::ifstream in(std::string(ZV_SECURITY_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

util::Buffer buf(const std::string& s)
{
    return util::bytesFromRange(s.data(), s.size());
}

bool verify(uint32_t alg, const std::string& sig, const std::string& pub, const std::string& text)
{
    auto v = asymmetric::getEngine().createVerifyStream(alg, buf(sig), pub);
    v->update(text.data(), text.size());
    return v->finish();
}

std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

// Signatures made by the openssl command (tests/data/make_rsa_vectors.sh).
TEST(Rsa, VerifiesAndReproducesCommandLineSignatures)
{
    REQUIRE_KEYRING();
    const std::string pub = readData("rsa_public.der");
    const std::string text = readData("rsa_message.txt");
    std::string der = readData("rsa_private.der");
    security::SecureBuffer<unsigned char> priv(reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                               security::SameProcess);
    struct Case {
        uint32_t alg;
        const char* file;
    } cases[] = {{hash::SHA1, "rsa_message.sha1.sig"}, {hash::SHA256, "rsa_message.sha256.sig"},
                 {hash::SHA512, "rsa_message.sha512.sig"}};
    for (const Case& c : cases) {
        const std::string sig = readData(c.file);
        EXPECT_TRUE(verify(c.alg, sig, pub, text)) << c.file;
        // PKCS #1 v1.5 is deterministic: the own signer gives the same bytes.
        auto s = asymmetric::getEngine().createSignStream(c.alg, priv);
        s->update(text.data(), 10);
        s->update(text.data() + 10, text.size() - 10);
        EXPECT_EQ(s->finish().str(), sig) << c.file;
        EXPECT_EQ(s->finish().str(), sig);
    }
    // Digest mismatch, another key's signature: false.
    EXPECT_FALSE(verify(hash::SHA1, readData("rsa_message.sha256.sig"), pub, text));
    EXPECT_FALSE(verify(hash::SHA256, readData("rsa_message.other.sig"), pub, text));
}

// No single changed byte of the text or the signature ever verifies.
TEST(Rsa, FlippedBytesNeverVerify)
{
    const std::string pub = readData("rsa_public.der");
    const std::string text = readData("rsa_message.txt");
    const std::string sig = readData("rsa_message.sha256.sig");
    for (size_t i = 0; i < text.size(); ++i) {
        std::string t = text;
        t[i] ^= 0x20;
        EXPECT_FALSE(verify(hash::SHA256, sig, pub, t)) << i;
    }
    for (size_t i = 0; i < sig.size(); ++i) {
        std::string s = sig;
        s[i] ^= 0x01;
        bool ok = true;
        try {
            ok = verify(hash::SHA256, s, pub, text);
        } catch (const std::runtime_error& e) {
            ok = false;
            EXPECT_EQ(std::string(e.what()).rfind("failed finalizing digest for verify with RSA", 0), 0u);
        }
        EXPECT_FALSE(ok) << i;
    }
}

TEST(Rsa, VerdictIsKeptAndMalformedInputsFail)
{
    const std::string pub = readData("rsa_public.der");
    const std::string text = readData("rsa_message.txt");
    auto v = asymmetric::getEngine().createVerifyStream(hash::SHA256, buf(readData("rsa_message.sha256.sig")), pub);
    v->update(text.data(), text.size());
    EXPECT_TRUE(v->finish());
    EXPECT_TRUE(v->finish());

    // A malformed signature is a failure or a false verdict, never true.
    bool shortOk = false;
    std::string shortSig = errorOf([&] { shortOk = verify(hash::SHA256, "abc", pub, text); });
    EXPECT_FALSE(shortOk);
    EXPECT_TRUE(shortSig.empty() || shortSig.rfind("failed finalizing digest for verify with RSA", 0) == 0) << shortSig;
    EXPECT_EQ(errorOf([&] { verify(hash::SHA256, "x", "not der", text); })
                  .rfind("failed to decode RSA public key for verifying with RSA", 0),
              0u);
    for (uint32_t bad : {0u, 7u})
        EXPECT_EQ(errorOf([&] { verify(bad, "x", pub, text); }),
                  "unimplemented digest algorithm (" + std::to_string(bad) + ")");
    security::SecureBuffer<unsigned char> empty(security::NoOp);
    EXPECT_EQ(errorOf([&] { asymmetric::getEngine().createSignStream(hash::SHA256, empty); })
                  .rfind("failed to decode RSA private key for signing with RSA", 0),
              0u);
}

TEST(Rsa, GeneratedPairSignsAndVerifies)
{
    REQUIRE_KEYRING();
    asymmetric::KeyPair pair = asymmetric::getEngine().createRSAKeyPair(2048);
    EXPECT_EQ(pair.privateKey.mode(), security::SameProcess);
    const std::string text = "generated";
    auto s = asymmetric::getEngine().createSignStream(hash::SHA256, pair.privateKey);
    s->update(text.data(), text.size());
    std::string sig = s->finish().str();
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(verify(hash::SHA256, sig, pair.publicKey, text));
    EXPECT_FALSE(verify(hash::SHA256, sig, pair.publicKey, text + "!"));

    std::string err = errorOf([] { asymmetric::getEngine().createRSAKeyPair(0); });
    EXPECT_EQ(err.rfind("failed to configure the number of bits when generating RSA keypair of 0 bits : (", 0), 0u)
        << err;
}
