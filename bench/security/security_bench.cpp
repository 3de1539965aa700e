// Secure buffer reads and writes, HMAC-SHA-256 and SHA-1 against the library.
// Each pair's goal is written beside it as project / reference time.
#include "security/SecureBuffer.h"
#include "security/crypto.h"

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <string>

namespace {

const char kSecret[33] = "0123456789abcdef0123456789abcdef";

// The secure buffer's reads and writes have no outside reference; they are
// timed so that a change in their cost shows.

void BM_EncryptedRead32(benchmark::State& state)
{
    security::SecureBuffer<char> b(kSecret, 32, security::SameProcess);
    for (auto _ : state) {
        security::SecureTemp<char> t;
        b.data(t);
        benchmark::DoNotOptimize(t.data());
    }
}
BENCHMARK(BM_EncryptedRead32);

void BM_EncryptedWrite32(benchmark::State& state)
{
    security::SecureBuffer<char> b(kSecret, 32, security::SameProcess);
    for (auto _ : state)
        b.assign(kSecret, 32);
}
BENCHMARK(BM_EncryptedWrite32);

void BM_EncryptedUserRead32(benchmark::State& state)
{
    security::SecureBuffer<char> b(kSecret, 32, security::SameUser);
    for (auto _ : state) {
        security::SecureTemp<char> t;
        b.data(t);
        benchmark::DoNotOptimize(t.data());
    }
}
BENCHMARK(BM_EncryptedUserRead32);

// HMAC-SHA-256 of 64 bytes with a 64-byte key, keyed on every call as
// crypto::mac::compute is. References: OpenSSL's one-shot HMAC (fetches the
// digest each call), EVP_MAC fetched once and keyed per call (the same work),
// and a pre-keyed EVP_MAC context copied per message (the floor for a caller
// that keeps a keyed context, which compute does not offer).
// Goal: BM_HmacSha256_64 / BM_HmacEvpMacFetched_64 <= 1.0;
//       BM_HmacSha256_64 / BM_OpenSSL_HMAC_64 <= 1.0;
//       BM_HmacSha256_64 / BM_HmacEvpMacPrekeyedCopy_64 <= 1.2 (the floor: no
//       keying at all, where compute keys every call).
const std::string kHmacKey(64, 'k');

void BM_HmacSha256_64(benchmark::State& state)
{
    security::SecureBuffer<unsigned char> k(reinterpret_cast<const unsigned char*>(kHmacKey.data()), kHmacKey.size(),
                                            security::NoOp);
    unsigned char data[64] = {};
    for (auto _ : state) {
        auto mac = crypto::mac::compute(crypto::mac::getEngine(), crypto::mac::HMAC, crypto::hash::SHA256, k, data,
                                        sizeof data);
        benchmark::DoNotOptimize(mac.data());
    }
}
BENCHMARK(BM_HmacSha256_64);

void BM_OpenSSL_HMAC_64(benchmark::State& state)
{
    unsigned char data[64] = {};
    unsigned char out[32];
    unsigned int len = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), kHmacKey.data(), static_cast<int>(kHmacKey.size()), data, sizeof data, out, &len);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_OpenSSL_HMAC_64);

EVP_MAC* fetchedHmac()
{
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

const OSSL_PARAM* sha256Params()
{
    static char name[] = "SHA2-256";
    static const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                                        OSSL_PARAM_construct_end()};
    return params;
}

void BM_HmacEvpMacFetched_64(benchmark::State& state)
{
    unsigned char data[64] = {};
    unsigned char out[32];
    size_t len = 0;
    for (auto _ : state) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(fetchedHmac());
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kHmacKey.data()), kHmacKey.size(), sha256Params());
        EVP_MAC_update(ctx, data, sizeof data);
        EVP_MAC_final(ctx, out, &len, sizeof out);
        EVP_MAC_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_HmacEvpMacFetched_64);

void BM_HmacEvpMacPrekeyedCopy_64(benchmark::State& state)
{
    unsigned char data[64] = {};
    unsigned char out[32];
    size_t len = 0;
    EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(fetchedHmac());
    EVP_MAC_init(keyed, reinterpret_cast<const unsigned char*>(kHmacKey.data()), kHmacKey.size(), sha256Params());
    for (auto _ : state) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
        EVP_MAC_update(ctx, data, sizeof data);
        EVP_MAC_final(ctx, out, &len, sizeof out);
        EVP_MAC_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(keyed);
}
BENCHMARK(BM_HmacEvpMacPrekeyedCopy_64);

// SHA-1 of 64 bytes, 4 KiB and 1 MiB. References: EVP with the digest
// fetched once and one context reused (the fair one: what a caller who
// hashes often writes), EVP_Digest with the fetched digest (a context per
// call) and the one-shot SHA1 (fetches the digest on every call).
// Goal: BM_Sha1Own / BM_Sha1EvpFetchedReused <= 1.1 at 64 bytes and 1 MiB;
//       BM_Sha1Own / BM_Sha1EvpDigestFetched <= 1.0;
//       BM_Sha1Own / BM_Sha1OpenSSL <= 1.0.
void sha1Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(64)->Arg(4096)->Arg(1 << 20);
}

const EVP_MD* fetchedSha1()
{
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

void BM_Sha1Own(benchmark::State& state)
{
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto d = crypto::hash::sha1(crypto::hash::getEngine(), data.data(), data.size());
        benchmark::DoNotOptimize(d.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1Own)->Apply(sha1Sizes);

void BM_Sha1EvpFetchedReused(benchmark::State& state)
{
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char out[20];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, fetchedSha1(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1EvpFetchedReused)->Apply(sha1Sizes);

void BM_Sha1EvpDigestFetched(benchmark::State& state)
{
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char out[20];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &len, fetchedSha1(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1EvpDigestFetched)->Apply(sha1Sizes);

void BM_Sha1OpenSSL(benchmark::State& state)
{
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char out[20];
    for (auto _ : state) {
        SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1OpenSSL)->Apply(sha1Sizes);

} // namespace

BENCHMARK_MAIN();
