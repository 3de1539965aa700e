// Signature checks of a 50 MiB installer. BM_SigntoolVerify runs the
// project's script_signtool as the client does; BM_OpensslCmsVerify runs
// `openssl cms -verify` over the same payload and signature; the goal is the
// first within 1.1x of the second. BM_VerifyInProcess is the library alone.
#include "session/update/CodeSign.h"
#include "session/update/tests/update_test_util.h"

#include "misc/util/shexec.h"
#include "misc/util/tests/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

struct Fixture {
    zvtest::TempDir dir{"update-bench"};
    std::string signedPath, payloadPath, sigPath, caPath;

    Fixture()
    {
        updtest::Identity ca = updtest::makeIdentity("Bench CA", nullptr, true);
        updtest::Identity signer = updtest::makeIdentity("Bench publisher", &ca, false, -3600, 86400, "codeSigning");
        std::string payload(50u << 20, '\0');
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (size_t i = 0; i < payload.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&payload[i], &x, 8);
        }
        const std::string file = update::codesign::signedFile(payload, signer.certPem, signer.keyPem);
        update::codesign::Layout l;
        std::string e;
        update::codesign::findSignature(file, l, e);
        signedPath = dir.file("installer.sh");
        payloadPath = dir.file("payload");
        sigPath = dir.file("sig.der");
        caPath = dir.file("ca.pem");
        updtest::writeFile(signedPath, file);
        updtest::writeFile(payloadPath, payload);
        updtest::writeFile(sigPath, file.substr(l.signatureOffset, l.signatureSize));
        updtest::writeFile(caPath, ca.certPem);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_SigntoolVerify(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        int status = -1;
        shexec_foreground_args({ZV_SIGNTOOL, "verify", "--cacerts", f.caPath, "--in", f.signedPath}, &status, false,
                               true);
        if (status != 0)
            state.SkipWithError("script_signtool refused the file");
    }
}

void BM_OpensslCmsVerify(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        int status = -1;
        shexec_foreground_args({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", f.sigPath,
                                "-content", f.payloadPath, "-CAfile", f.caPath, "-purpose", "any", "-out",
                                "/dev/null"},
                               &status, false, true);
        if (status != 0)
            state.SkipWithError("openssl cms refused the file");
    }
}

void BM_VerifyInProcess(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        const update::codesign::Result r = update::codesign::verifyFile(f.signedPath, f.caPath);
        if (!r.ok)
            state.SkipWithError(r.message.c_str());
    }
}

} // namespace

BENCHMARK(BM_SigntoolVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpensslCmsVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_VerifyInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
