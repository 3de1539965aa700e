/*
 * Checks RSA signing, verifying and key generation through the asymmetric engine, against
 * published vectors, signatures made by the openssl command and the engine's own output. Small
 * helpers turn hex into bytes and wrap a bare modulus and exponent into a DER public key. One
 * verify helper makes a stream, feeds it the text and returns the verdict, while errors leave it
 * as exceptions that exceptionText turns into comparable text. Bad input may therefore end in a
 * false verdict or in an exception, and several tests accept either.
 */
#include "security/rsa.h"
#include "security/tests/test_support.h"
#include "misc/util/tests/exception_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

using namespace crypto;

namespace {

std::string readData(const std::string& name)
{
    std::ifstream in(std::string(ZV_SECURITY_TEST_DATA) + "/" + name, std::ios::binary);
    // EXPECT because gtest's ASSERT macros need a function returning void. After a failed open the
    // test goes on with an empty string.
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

util::Buffer buf(const std::string& s)
{
    return util::bytesFromRange(s.data(), s.size());
}

bool verify(uint32_t alg, const std::string& sig, const std::string& pub, const std::string& text)
{
    // A new stream per call, so no digest state carries over between cases. Exceptions of the
    // engine pass through to the caller.
    auto v = asymmetric::getEngine().createVerifyStream(alg, buf(sig), pub);
    v->update(text.data(), text.size());
    return v->finish();
}

using zvtest::exceptionText;

std::string unhex(const std::string& h)
{
    std::string out;
    // Takes two digits per byte, so \"1e42\" gives 0x1e and 0x42. The bound i + 1 drops an odd
    // last digit instead of reading a half pair.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// DER type-length-value.
std::string tlv(unsigned char tag, const std::string& content)
{
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    // Short form: a length below 128 is its own single byte.
    if (n < 128) {
        out.push_back(static_cast<char>(n));
    } else {
        // Long form: the length is built big-endian by putting each lower byte in front of which
        // the next higher one goes. For 300 the loop inserts 0x2c, then 0x01 before it, and the
        // count byte becomes 0x82.
        std::string len;
        for (; n; n >>= 8)
            len.insert(len.begin(), static_cast<char>(n & 0xff));
        out.push_back(static_cast<char>(0x80 | len.size()));
        out += len;
    }
    return out + content;
}

// SubjectPublicKeyInfo of an RSA key, written by hand from its modulus and
// exponent (big-endian bytes).
std::string rsaPublicKeyInfo(const std::string& n, const std::string& e)
{
    // A DER INTEGER is signed, so a value whose top bit is set needs a leading zero byte or it
    // would read as negative. The exponent eef211 gets one, 09ffbd does not.
    auto integer = [](std::string v) {
        if (static_cast<unsigned char>(v[0]) & 0x80)
            v.insert(v.begin(), '\0');
        return tlv(0x02, v);
    };
    // The algorithm identifier is an object identifier (tag 0x06) followed by an explicit NULL
    // (tag 0x05 with no content).
    const std::string rsaEncryption = tlv(0x06, unhex("2a864886f70d010101")) + tlv(0x05, "");
    const std::string key = tlv(0x30, integer(n) + integer(e));
    // The zero byte at the start of the BIT STRING (tag 0x03) says that its last byte has no
    // unused bits; the key sequence follows it.
    return tlv(0x30, tlv(0x30, rsaEncryption) + tlv(0x03, std::string(1, '\0') + key));
}

} // namespace

// Known answers of the published signature-verification vectors for
// PKCS #1 v1.5 with SHA-256 (FIPS 186-4 validation, 1024-bit moduli).
TEST(Rsa, PublishedSha256VerifyVectors)
{
    const std::string n1 =
        "8592b5850b9ba96e7faecbdd67e50ed5fb2018fda0bc6a09ab6345910fc445ac6bdb0e7a4c6b72c9441649c9e78109bbaa1d79f9fafb8794"
        "a1a06cb638bd8f3c3416d44c43cf862b8ac1d5006310b05a7760d341d07077ae775f1695061d3c7297dd3ab8fc5d03d09ed1602a1bb69891"
        "bb377fd0aad6cd90f8b207467db36279";
    const std::string n2 =
        "8f705d5529b5bf74600abc485bc4bb76deb9627088e51fdd26dd0f37bb3b98a9da4094d275d55011a844884122daf8b4abe99d43d918eb50"
        "d9642436647f60577c5f60fb9b810147a910dd7dd610318392dffa3fcc41f89f461bb5be85bf885b672cecf00da3af4d7d90074c4c0144c4"
        "bcd2d49145f8097648ec7230747f7033";
    struct Case {
        // A reference, so n1 and n2 must outlive the table.
        const std::string& n;
        const char* e;
        const char* msg;
        const char* sig;
        bool valid;
    } cases[] = {
        {n1, "eef211",
         "1e422f898ff258a99bc53648541709b3a3bba5828d36d070b42bec6a2117d6e6403f0d762ce6179d2dc220e180b1e52156a9d0291eed64"
         "840787dc91c1f20fda841797a0547b32bb83b668a177276fc4aee64b21fefa391522cc4e7372dc5cd5f2b3152f8e1973aaa48757afc3df7"
         "041b35b5e91b5c317cc0be48a38bb3d837f",
         "2e37c8221597f7e2b1970c40a50db5fefde31b1dff1e9b9d6a70b023acb014971580eddf1d67f15d9fbbddfcdf49cda14ccb7516c33b78"
         "7a3a3fd43d005d02de10f93ffc99585ae5dfaa766c0f1f5bfa62e50e76a059a4a1e814c1ee9836e01595731dce48f94aa1ae36d9c5165a3"
         "eb28013fac271e091f7018fe96ec26009c1",
         true},
        {n1, "eef211",
         "23d29062797ec367d664542872324b63a72305caed23d04b0834b594801095d7521078cae54c21f33f04e622793fbe3f70b19c45bee2fb"
         "8fe98dba53d9462b6c9060675c150ee491b1c849e75ef1806f7db60d6fc7399fa986efe5e00546a399458c051ff10c33c9947a257f0a91b"
         "97b35fa034df170e4224922de45eb5826e6",
         "02d07177f91c0db0b74e34b532aa18673d27fdee370b7aa9094ef765c9a8278b7128f1bd24fd3992e6376f83bdea9e505be10de1516328"
         "6a7c9d9873bdbcffe0535f9f8cb0dd99ba34e24ec462e4ad03618258b66894daeac9415545e030bd963f2beb8d089183ec7ff1be67e6f94"
         "e6871d42fb7d7c694682a9f4af599bfdf81",
         false},
        {n2, "09ffbd",
         "393f6cd3c89e67def9579e586c945fe97d567bae23c54a2e18c5f0903bc9df0b32ec9d9d533ec800c55b57dae2432234e065a52db1fd00"
         "ef27a043e35c15e9215167a22bd53856daa9586698e19735d08dd7e7a3996568ddf289b027ea5b467eded903e316371954ec7654fc31389"
         "fa7ccd3c978a4a489dec1a6c0c4ae42ff08",
         "327269d1d4d871a8be4ee49be39c5a51482fbe89d522c0d6cfb0ea6bf0c6f0b343a94222ef65058e27f5107e4f8d0ce20a064f19ac3918"
         "9f221c5e62ad4fd7006eb1de620052bd35c268d5c1c6ee0f81e8b3f7f2977d2449167caaee2ca54d458108645268749651de6f7acaff095"
         "91d19ac99dc17d480ef3531ed4c14eb85bf",
         true},
        {n2, "09ffbd",
         "036f62daacf68776f409d0595509a596a544b085ec7649687390324e1db78538fa90ea7b1abb0d659f9d50231663bde208433e35cb0510"
         "b79ec375f1f6eda97e128f186cd5d7cee6d5d22f10b076e8339fe5251a4df005bce9da4a1b795f566b72f553778652b141be2ed5e8c84a0"
         "fcf92b1cdfc183e0fbe7a5e1b9351177248",
         "56c4af89728a322066b8c291b4f03da5a038e4a44ffd9b49be9ee5d1a800da1c58e7a852218eaee853f9695dd308e1a5fd95b41a441c2a"
         "6bd124088868fa26f384c9ce87849b2eb5edac55cb95d5dcda7bfffea621b3fa66e6b200ce755b947e778fbae07490410509f5036a07280"
         "f943b7300562926cdca3b20097f1ffc24e2",
         false},
    };
    for (const Case& c : cases) {
        const std::string pub = rsaPublicKeyInfo(unhex(c.n), unhex(c.e));
        // Starts false, so an exception leaves it false. A valid vector then needs both no
        // exception and a true verdict, while an invalid one needs just the absence of true.
        bool verdict = false;
        std::string error = exceptionText([&] { verdict = verify(hash::SHA256, unhex(c.sig), pub, unhex(c.msg)); });
        // An invalid vector may be refused as malformed; it must never verify.
        if (c.valid)
            EXPECT_TRUE(error == zvtest::kNoException && verdict) << c.sig << " " << error;
        else
            EXPECT_FALSE(verdict) << c.sig;
    }
}

// Signatures made by the openssl command (tests/data/make_rsa_vectors.sh).
TEST(Rsa, VerifiesAndReproducesCommandLineSignatures)
{
    // The private key below is held in SameProcess mode, which needs the key ring.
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
        // Fed in two pieces to show that the split does not change the signature. The message file
        // must hold at least 10 bytes, or the second length would wrap around.
        s->update(text.data(), 10);
        s->update(text.data() + 10, text.size() - 10);
        EXPECT_EQ(s->finish().str(), sig) << c.file;
        // A second finish returns the same signature again.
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
        // XOR with a non-zero mask changes the byte whatever its value, so no round tests the
        // unchanged text.
        t[i] ^= 0x20;
        EXPECT_FALSE(verify(hash::SHA256, sig, pub, t)) << i;
    }
    for (size_t i = 0; i < sig.size(); ++i) {
        std::string s = sig;
        s[i] ^= 0x01;
        // Starts true, so that nothing but a false verdict or the expected exception can clear it.
        bool ok = true;
        try {
            ok = verify(hash::SHA256, s, pub, text);
        } catch (const std::runtime_error& e) {
            ok = false;
            // rfind with position 0 gives 0 exactly when the message begins with this prefix; the
            // detail after it is left open.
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
    // Asking again must repeat the verdict, not finalize the digest a second time.
    EXPECT_TRUE(v->finish());

    // A malformed signature is a failure or a false verdict, never true.
    bool shortOk = false;
    std::string shortSig = exceptionText([&] { shortOk = verify(hash::SHA256, "abc", pub, text); });
    EXPECT_FALSE(shortOk);
    EXPECT_TRUE(shortSig == zvtest::kNoException || shortSig.rfind("failed finalizing digest for verify with RSA", 0) == 0) << shortSig;
    EXPECT_EQ(exceptionText([&] { verify(hash::SHA256, "x", "not der", text); })
                  .rfind("failed to decode RSA public key for verifying with RSA", 0),
              0u);
    // The message names the refused number, so 7 must give \"(7)\"; here the whole text is
    // compared.
    for (uint32_t bad : {0u, 7u})
        EXPECT_EQ(exceptionText([&] { verify(bad, "x", pub, text); }),
                  "unimplemented digest algorithm (" + std::to_string(bad) + ")");
    // NoOp keeps this case free of the key ring. The empty key is refused on creating the stream,
    // before any text is fed.
    security::SecureBuffer<unsigned char> empty(security::NoOp);
    EXPECT_EQ(exceptionText([&] { asymmetric::getEngine().createSignStream(hash::SHA256, empty); })
                  .rfind("failed to decode RSA private key for signing with RSA", 0),
              0u);
}

TEST(Rsa, GeneratedPairSignsAndVerifies)
{
    REQUIRE_KEYRING();
    asymmetric::KeyPair pair = asymmetric::getEngine().createRSAKeyPair(2048);
    // Generated private keys come out in SameProcess mode, hence the key-ring guard at the top.
    EXPECT_EQ(pair.privateKey.mode(), security::SameProcess);
    const std::string text = "generated";
    auto s = asymmetric::getEngine().createSignStream(hash::SHA256, pair.privateKey);
    s->update(text.data(), text.size());
    std::string sig = s->finish().str();
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(verify(hash::SHA256, sig, pair.publicKey, text));
    EXPECT_FALSE(verify(hash::SHA256, sig, pair.publicKey, text + "!"));

    // A size of 0 must be refused with an error that names the size and then opens a bracket for
    // the detail.
    std::string err = exceptionText([] { asymmetric::getEngine().createRSAKeyPair(0); });
    EXPECT_EQ(err.rfind("failed to configure the number of bits when generating RSA keypair of 0 bits : (", 0), 0u)
        << err;
}
