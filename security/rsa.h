// RSA key pairs and sign/verify streams through OpenSSL's EVP interface.
#pragma once

#include "security/crypto.h"

#include <memory>
#include <string>

namespace crypto::asymmetric {

struct KeyPair {
    // PKCS #1 RSAPrivateKey in DER, SameProcess protected.
    security::SecureBuffer<unsigned char> privateKey{security::SameProcess};
    // DER SubjectPublicKeyInfo.
    std::string publicKey;
};

class SignStream : public hash::Stream {};

class VerifyStream {
public:
    virtual ~VerifyStream() = default;
    virtual VerifyStream& update(const void* p, uint64_t n) = 0;
    // The verdict; later calls return the same one.
    virtual bool finish() = 0;
    virtual uint32_t algorithm() const = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual KeyPair createRSAKeyPair(unsigned bits) const = 0;
    virtual std::unique_ptr<SignStream> createSignStream(uint32_t algorithm,
                                                         const security::SecureBuffer<unsigned char>& privateKey) const = 0;
    virtual std::unique_ptr<VerifyStream> createVerifyStream(uint32_t algorithm, const util::Buffer& signature,
                                                             const std::string& publicKey) const = 0;
};

const Engine& getEngine();

} // namespace crypto::asymmetric
