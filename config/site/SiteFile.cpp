#include "config/site/SiteFile.h"

#include "config/site/Product.h"
#include "config/site/site_keys.h"
#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/string_utils.h"
#include "security/crypto.h"
#include "security/rsa.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace site {
namespace {

// SHA-256, as numbered by the hash engines.
constexpr uint32_t kSha256 = 4;
constexpr size_t kHeaderSize = 4;
constexpr size_t kMinSignatureSize = 128;  // 1024-bit keys
constexpr size_t kMaxSignatureSize = 1024; // 8192-bit keys

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};
struct MdCtx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(p); }
};
struct BioHolder {
    BIO* p = nullptr;
    ~BioHolder() { BIO_free(p); }
};
struct PkeyHolder {
    EVP_PKEY* p = nullptr;
    ~PkeyHolder() { EVP_PKEY_free(p); }
};

[[noreturn]] void fail(const char* op, const std::string& detail)
{
    ERR_clear_error();
    throw std::runtime_error(std::string(op) + " -- " + detail);
}

void cleanse(std::string& s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
}

// AES-256-GCM; the 4-byte header is bound in as additional data.
std::string gcm(bool encrypt, const unsigned char* key, const unsigned char* nonce, const unsigned char* header,
                std::string_view in, unsigned char* tag, const char* op)
{
    CipherCtx ctx;
    if (!ctx.p)
        fail(op, "cannot create cipher context");
    if (EVP_CipherInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1
        || EVP_CipherInit_ex(ctx.p, nullptr, nullptr, key, nonce, -1) != 1)
        fail(op, "cannot set up the cipher");
    int n = 0;
    if (EVP_CipherUpdate(ctx.p, nullptr, &n, header, static_cast<int>(kHeaderSize)) != 1)
        fail(op, "cannot bind the header");
    std::string out(in.size(), '\0');
    if (!in.empty()
        && EVP_CipherUpdate(ctx.p, reinterpret_cast<unsigned char*>(out.data()), &n,
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()))
               != 1)
        fail(op, "cipher failed");
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1)
        fail(op, "cannot set the tag");
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(out.data()) + n, &fin) != 1) {
        cleanse(out);
        fail(op, "enciphered text failed its integrity check");
    }
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
        fail(op, "cannot read the tag");
    return out;
}

std::string pemPublicToDer(const std::string& pem)
{
    BioHolder bio;
    bio.p = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    PkeyHolder key;
    if (bio.p)
        key.p = PEM_read_bio_PUBKEY(bio.p, nullptr, nullptr, nullptr);
    if (!key.p || EVP_PKEY_base_id(key.p) != EVP_PKEY_RSA)
        fail("makeSiteKeys", "the verification key is not an RSA public key in PEM form");
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key.p, &der);
    if (n <= 0)
        fail("makeSiteKeys", "cannot encode the verification key");
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

} // namespace

std::array<uint8_t, kCipherKeySize> parseCipherKeyHex(std::string_view hex)
{
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
            digits.push_back(c);
    if (digits.size() != 2 * kCipherKeySize)
        fail("parseCipherKeyHex", "the cipher key must be 64 hexadecimal digits");
    std::array<uint8_t, kCipherKeySize> key{};
    for (size_t i = 0; i < kCipherKeySize; ++i) {
        int hi = hexDigitValue(digits[2 * i]), lo = hexDigitValue(digits[2 * i + 1]);
        if (hi < 0 || lo < 0)
            fail("parseCipherKeyHex", "the cipher key must be 64 hexadecimal digits");
        key[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return key;
}

SiteKeys makeSiteKeys(const std::string& verifyKeyPem, const std::string& cipherKeyHex)
{
    SiteKeys keys;
    keys.verifyKeyDer = pemPublicToDer(verifyKeyPem);
    keys.cipherKey = parseCipherKeyHex(cipherKeyHex);
    return keys;
}

const SiteKeys& builtinKeys()
{
    static const SiteKeys keys = makeSiteKeys(build::kVerifyKeyPem, build::kCipherKeyHex);
    return keys;
}

bool builtWithTestKeys() { return build::kIsTestKey; }

StringMap decodeSiteFile(std::string_view image, const SiteKeys& keys)
{
    const char* op = "decodeSiteFile";
    if (image.size() > kMaxSiteFileSize)
        fail(op, "file too large");
    if (image.size() < kHeaderSize + kNonceSize + kTagSize + kMinSignatureSize)
        fail(op, "file too short");
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    uint64_t n = (uint64_t(bytes[0]) << 24) | (uint64_t(bytes[1]) << 16) | (uint64_t(bytes[2]) << 8) | bytes[3];
    if (n < kNonceSize + kTagSize || n > image.size() - kHeaderSize)
        fail(op, "bad length field");
    size_t sigSize = image.size() - kHeaderSize - n;
    if (sigSize < kMinSignatureSize || sigSize > kMaxSignatureSize)
        fail(op, "bad signature size");

    const unsigned char* nonce = bytes + kHeaderSize;
    std::string_view cipherText = image.substr(kHeaderSize + kNonceSize, n - kNonceSize - kTagSize);
    unsigned char tag[kTagSize];
    std::memcpy(tag, bytes + kHeaderSize + n - kTagSize, kTagSize);
    std::string text = gcm(false, keys.cipherKey.data(), nonce, bytes, cipherText, tag, op);

    bool verified = false;
    try {
        crypto::util::Buffer signature(bytes + kHeaderSize + n, sigSize);
        auto stream = crypto::asymmetric::getEngine().createVerifyStream(kSha256, signature, keys.verifyKeyDer);
        stream->update(text.data(), text.size());
        verified = stream->finish();
    } catch (const std::exception& e) {
        cleanse(text);
        fail(op, std::string("signature check failed -- ") + e.what());
    }
    if (!verified) {
        cleanse(text);
        fail(op, "bad signature");
    }
    StringMap values = escapedStringToMap(text);
    // The writer emits exactly the map text; anything else is not ours.
    if (mapToEscapedString(values) != text) {
        cleanse(text);
        fail(op, "malformed key-value text");
    }
    cleanse(text);
    return values;
}

std::string encodeSiteFile(const StringMap& values, const std::string& signingKeyPem,
                           const std::array<uint8_t, kCipherKeySize>& cipherKey)
{
    const char* op = "encodeSiteFile";
    std::string text = mapToEscapedString(values);

    BioHolder bio;
    bio.p = BIO_new_mem_buf(signingKeyPem.data(), static_cast<int>(signingKeyPem.size()));
    PkeyHolder key;
    if (bio.p)
        key.p = PEM_read_bio_PrivateKey(bio.p, nullptr, nullptr, nullptr);
    if (!key.p || EVP_PKEY_base_id(key.p) != EVP_PKEY_RSA)
        fail(op, "the signing key is not an RSA private key in PEM form");
    MdCtx md;
    size_t sigLen = 0;
    if (!md.p || EVP_DigestSignInit(md.p, nullptr, EVP_sha256(), nullptr, key.p) != 1
        || EVP_DigestSign(md.p, nullptr, &sigLen, reinterpret_cast<const unsigned char*>(text.data()), text.size())
               != 1)
        fail(op, "cannot sign");
    std::string signature(sigLen, '\0');
    if (EVP_DigestSign(md.p, reinterpret_cast<unsigned char*>(signature.data()), &sigLen,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size())
        != 1)
        fail(op, "cannot sign");
    signature.resize(sigLen);

    uint64_t n = kNonceSize + text.size() + kTagSize;
    if (kHeaderSize + n + sigLen > kMaxSiteFileSize)
        fail(op, "values too large");
    unsigned char header[kHeaderSize] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                         static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        fail(op, "no random bytes");
    unsigned char tag[kTagSize];
    std::string cipherText = gcm(true, cipherKey.data(), nonce, header, text, tag, op);
    cleanse(text);

    std::string image(reinterpret_cast<const char*>(header), kHeaderSize);
    image.append(reinterpret_cast<const char*>(nonce), kNonceSize);
    image += cipherText;
    image.append(reinterpret_cast<const char*>(tag), kTagSize);
    image += signature;
    return image;
}

StringMap readSiteFile(const std::string& path, const SiteKeys& keys)
{
    const char* op = "readSiteFile";
    // Non-blocking, so a FIFO in its place cannot hang the start.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail(op, "cannot open " + path + " -- " + std::strerror(errno));
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail(op, path + " is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMaxSiteFileSize)
        fail(op, path + " is too large");
    std::string image;
    char buf[16384];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail(op, "cannot read " + path + " -- " + std::strerror(errno));
        if (r == 0)
            break;
        image.append(buf, static_cast<size_t>(r));
        if (image.size() > kMaxSiteFileSize)
            fail(op, path + " is too large");
    }
    return decodeSiteFile(image, keys);
}

void loadSiteValuesOrExit(const std::string& path)
{
    try {
        StringMap values = readSiteFile(path);
        // Refused here, before any thread runs: nothing later may end the
        // process over its product.
        const auto product = values.find("PRODUCT");
        if (product == values.end() || !isKnownProduct(product->second)) {
            const std::string text = product == values.end() ? "none" : "[" + escapeControlBytes(product->second) + "]";
            if (blogEnabled(BC_CORE, BL_ERROR))
                blogPrintf(BC_CORE, BL_ERROR, "unknown product in license file -- %s\n", text.c_str());
            std::fprintf(stderr, "unknown product in license file -- %s\n", text.c_str());
            std::fflush(stderr);
            std::exit(1);
        }
        CEnvironment::ClearSiteValues();
        CEnvironment::SetSiteValues(values);
        if (builtWithTestKeys() && blogEnabled(BC_CORE, BL_WARNING))
            blogPrintf(BC_CORE, BL_WARNING, "site file checked with the built-in test key -- not for deployment\n");
        return;
    } catch (const std::exception& e) {
        if (blogEnabled(BC_CORE, BL_ERROR))
            blogPrintf(BC_CORE, BL_ERROR, "%s\n", e.what());
    }
    std::fputs("error reading license file\n", stderr);
    std::fflush(stderr);
    std::exit(1);
}

} // namespace site
