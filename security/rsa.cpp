/*
 * Generates RSA key pairs and signs and verifies data through OpenSSL's EVP interface. Keys travel
 * as DER: the private key in a SecureBuffer, the public key in a plain string, in the forms the
 * two stream constructors decode. Each stream loads its key and digest when it is created, takes
 * data through update() and gives a signature or a verdict from finish(), which remembers it for
 * later calls. OpenSSL's error queue is shared by the whole thread, so operations clear it first
 * and a thrown message reports their own failure.
 */
#include "security/rsa.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace crypto::asymmetric {
namespace impl {
namespace {

using util::throwOpenSSLError;

// This and the next three structs free their OpenSSL object on scope exit, which matters because
// throwOpenSSLError can leave a function at many points. The free functions accept null, so a
// failed creation needs no special case.
struct PkeyCtx {
    EVP_PKEY_CTX* p = nullptr;
    ~PkeyCtx() { EVP_PKEY_CTX_free(p); }
};
struct Pkey {
    EVP_PKEY* p = nullptr;
    ~Pkey() { EVP_PKEY_free(p); }
};
struct Bio {
    BIO* p = nullptr;
    ~Bio() { BIO_free(p); }
};
struct MdCtx {
    EVP_MD_CTX* p = nullptr;
    ~MdCtx() { EVP_MD_CTX_free(p); }
};

// The pointer refers to memory the BIO owns, so the bytes are copied out before the BIO is freed.
// An empty BIO gives an empty string.
std::string bioBytes(BIO* bio)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

class SignStreamRSA : public SignStream {
public:
    SignStreamRSA(uint32_t algorithm, const security::SecureBuffer<unsigned char>& privateKey) : algorithm_(algorithm)
    {
        ERR_clear_error();
        ctx_.p = EVP_MD_CTX_new();
        if (!ctx_.p)
            throwOpenSSLError("failed to create message digest context for signing with RSA");
        Pkey key;
        {
            // The inner scope ends the life of the clear key bytes as soon as they are decoded.
            // data() adds a trailing zero, hence the size less one; an empty key skips decoding
            // and is reported by the null check below.
            security::SecureTemp<unsigned char> der;
            privateKey.data(der);
            const unsigned char* p = der.data();
            long n = static_cast<long>(der.size() - 1);
            if (n > 0)
                key.p = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
        }
        if (!key.p)
            throwOpenSSLError("failed to decode RSA private key for signing with RSA");
        const EVP_MD* md = hash::impl::evpDigestFor(algorithm);
        // The context takes its own reference to the key, so key may be released when the
        // constructor ends.
        if (EVP_DigestSignInit(ctx_.p, nullptr, md, nullptr, key.p) <= 0)
            throwOpenSSLError("failed initialize digest-sign for signing with RSA");
    }
    Stream& update(const void* p, uint64_t n) override
    {
        ERR_clear_error();
        if (EVP_DigestSignUpdate(ctx_.p, p, n) <= 0)
            throwOpenSSLError("failed updating digest for signing with RSA");
        return *this;
    }
    util::Buffer finish() override
    {
        if (result_.empty()) {
            ERR_clear_error();
            size_t len = 0;
            // With a null output this just reports the largest possible size and does not finish
            // the digest. The second call signs and sets len to the actual size, 256 bytes for a
            // 2048-bit key, to which the buffer is then cut.
            if (EVP_DigestSignFinal(ctx_.p, nullptr, &len) <= 0)
                throwOpenSSLError("failed getting size when finalizing digest for signing with RSA");
            util::Buffer sig(len);
            if (EVP_DigestSignFinal(ctx_.p, sig.data(), &len) <= 0)
                throwOpenSSLError("failed finalizing digest for signing with RSA");
            sig.resize(len);
            result_ = std::move(sig);
        }
        return result_;
    }
    uint32_t algorithm() const override { return algorithm_; }

private:
    uint32_t algorithm_;
    MdCtx ctx_;
    util::Buffer result_;
};

class VerifyStreamRSA : public VerifyStream {
public:
    VerifyStreamRSA(uint32_t algorithm, const util::Buffer& signature, const std::string& publicKey)
        : algorithm_(algorithm), signature_(signature)
    {
        ERR_clear_error();
        ctx_.p = EVP_MD_CTX_new();
        if (!ctx_.p)
            throwOpenSSLError("failed to create message digest context for verifying with RSA");
        Bio bio;
        // Reads publicKey in place without copying it, so the string has to outlive the BIO, which
        // ends with this constructor.
        bio.p = BIO_new_mem_buf(publicKey.data(), static_cast<int>(publicKey.size()));
        if (!bio.p)
            throwOpenSSLError("failed create bio for decoding public key for verifying with RSA");
        Pkey key;
        key.p = d2i_PUBKEY_bio(bio.p, nullptr);
        if (!key.p)
            throwOpenSSLError("failed to decode RSA public key for verifying with RSA");
        const EVP_MD* md = hash::impl::evpDigestFor(algorithm);
        if (EVP_DigestVerifyInit(ctx_.p, nullptr, md, nullptr, key.p) <= 0)
            throwOpenSSLError("failed initialize digest-verify for verifying with RSA");
    }
    VerifyStream& update(const void* p, uint64_t n) override
    {
        ERR_clear_error();
        if (EVP_DigestVerifyUpdate(ctx_.p, p, n) <= 0)
            throwOpenSSLError("failed updating digest for verifying with RSA");
        return *this;
    }
    bool finish() override
    {
        // A separate flag is needed because false is a valid verdict. It is set after a definite
        // answer, so a call that threw leaves nothing remembered.
        if (finished_)
            return verdict_;
        ERR_clear_error();
        int r = EVP_DigestVerifyFinal(ctx_.p, signature_.data(), signature_.size());
        // 1 means the signature matches and 0 that it does not; other values are errors and throw
        // instead of counting as a mismatch.
        if (r != 1 && r != 0)
            throwOpenSSLError("failed finalizing digest for verify with RSA");
        // A mismatch can leave entries in the queue, though here it is a normal result and not an
        // error.
        ERR_clear_error();
        verdict_ = r == 1;
        finished_ = true;
        return verdict_;
    }
    uint32_t algorithm() const override { return algorithm_; }

private:
    uint32_t algorithm_;
    MdCtx ctx_;
    util::Buffer signature_;
    bool verdict_ = false;
    bool finished_ = false;
};

class EngineOpenSSL : public Engine {
public:
    EngineOpenSSL()
    {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    }

    // Both halves are written from the same key object, the public one as a SubjectPublicKeyInfo
    // that VerifyStreamRSA can read and the private one in the form SignStreamRSA decodes. A
    // failure at any step throws, so no half-filled pair is returned.
    KeyPair createRSAKeyPair(unsigned bits) const override
    {
        ERR_clear_error();
        std::string n = std::to_string(bits);
        PkeyCtx ctx;
        ctx.p = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        if (!ctx.p || EVP_PKEY_keygen_init(ctx.p) <= 0)
            throwOpenSSLError("failed to init pctx when generating RSA keypair of " + n + " bits");
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.p, static_cast<int>(bits)) <= 0)
            throwOpenSSLError("failed to configure the number of bits when generating RSA keypair of " + n + " bits");
        Pkey key;
        // key.p is null here, which makes OpenSSL allocate the key; the wrapper then owns it.
        if (EVP_PKEY_keygen(ctx.p, &key.p) <= 0)
            throwOpenSSLError("failed to generate RSA keypair of " + n + " bits");
        KeyPair pair;
        Bio pub;
        pub.p = BIO_new(BIO_s_mem());
        if (!pub.p || i2d_PUBKEY_bio(pub.p, key.p) != 1)
            throwOpenSSLError("failed to write public key when generating RSA keypair of " + n + " bits");
        pair.publicKey = bioBytes(pub.p);
        Bio priv;
        // This BIO type takes its memory from OpenSSL's secure heap if the process has set one up,
        // unlike the plain memory BIO used for the public key.
        priv.p = BIO_new(BIO_s_secmem());
        if (!priv.p || i2d_PrivateKey_bio(priv.p, key.p) != 1)
            throwOpenSSLError("failed to write private key when generating RSA keypair of " + n + " bits");
        char* data = nullptr;
        long len = BIO_get_mem_data(priv.p, &data);
        pair.privateKey = security::SecureBuffer<unsigned char>(reinterpret_cast<unsigned char*>(data),
                                                                static_cast<size_t>(len > 0 ? len : 0),
                                                                security::SameProcess, true);
        return pair;
    }

    std::unique_ptr<SignStream> createSignStream(uint32_t algorithm,
                                                 const security::SecureBuffer<unsigned char>& privateKey) const override
    {
        return std::make_unique<SignStreamRSA>(algorithm, privateKey);
    }

    std::unique_ptr<VerifyStream> createVerifyStream(uint32_t algorithm, const util::Buffer& signature,
                                                     const std::string& publicKey) const override
    {
        return std::make_unique<VerifyStreamRSA>(algorithm, signature, publicKey);
    }
};

} // namespace
} // namespace impl

const Engine& getEngine()
{
    static const impl::EngineOpenSSL engine;
    return engine;
}

} // namespace crypto::asymmetric
