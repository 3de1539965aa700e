// OpenSSL's legacy MD4 and DES as an independent NTLM implementation.
#pragma once

#include "connection/NTLM.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

namespace ntlmoracle {

using ntlm_detail::desKeyFrom56;

class Legacy {
public:
    Legacy() : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")), base_(OSSL_PROVIDER_load(nullptr, "default")) {}
    ~Legacy()
    {
        if (legacy_)
            OSSL_PROVIDER_unload(legacy_);
        if (base_)
            OSSL_PROVIDER_unload(base_);
    }
    bool ok() const { return legacy_ != nullptr; }
    std::string md4(const std::string& in) const
    {
        EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", "provider=legacy");
        unsigned char out[16];
        unsigned int n = 0;
        EVP_Digest(in.data(), in.size(), out, &n, md, nullptr);
        EVP_MD_free(md);
        return std::string(reinterpret_cast<char*>(out), n);
    }
    std::string desEcb(const unsigned char key[8], const unsigned char block[8]) const
    {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "DES-ECB", "provider=legacy");
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        unsigned char out[16];
        int n = 0;
        EVP_EncryptUpdate(ctx, out, &n, block, 8);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(c);
        return std::string(reinterpret_cast<char*>(out), size_t(n));
    }
    // The NTLMv1 response computed with the oracle's primitives.
    std::string response(const std::string& password, const unsigned char challenge[8]) const
    {
        std::string units;
        for (unsigned char c : password) {
            units += static_cast<char>(c);
            units += '\0';
        }
        std::string key = md4(units) + std::string(5, '\0');
        std::string out;
        for (int i = 0; i < 3; ++i) {
            unsigned char k[8];
            desKeyFrom56(reinterpret_cast<const unsigned char*>(key.data()) + 7 * i, k);
            out += desEcb(k, challenge);
        }
        return out;
    }

private:
    OSSL_PROVIDER* legacy_;
    OSSL_PROVIDER* base_;
};

}  // namespace ntlmoracle
