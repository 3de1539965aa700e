// Secure buffer reads and writes, HMAC-SHA-256 and SHA-1 against the library.
#include "security/SecureBuffer.h"
#include "security/crypto.h"

#include <benchmark/benchmark.h>

#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace {

const char kSecret[33] = "0123456789abcdef0123456789abcdef";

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

void BM_HmacSha256_64(benchmark::State& state)
{
    std::string key(64, 'k');
    security::SecureBuffer<unsigned char> k(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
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
    std::string key(64, 'k');
    unsigned char data[64] = {};
    unsigned char out[32];
    unsigned int len = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, sizeof data, out, &len);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_OpenSSL_HMAC_64);

void BM_Sha1Own(benchmark::State& state)
{
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto d = crypto::hash::sha1(crypto::hash::getEngine(), data.data(), data.size());
        benchmark::DoNotOptimize(d.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1Own)->Arg(64)->Arg(4096);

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
BENCHMARK(BM_Sha1OpenSSL)->Arg(64)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
