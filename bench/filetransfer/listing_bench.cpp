// A 20,000-entry directory listed through the engine over a loopback TLS
// router link (lines read through the buffered reader) beside `ls -la` of
// the same directory, in the same run. Goal: within 2x of ls.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/LineReader.h"
#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/CDir.h"
#include "misc/util/escaped_map.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"

namespace {

constexpr int kEntries = 20000;

struct TlsPair {
    std::unique_ptr<COpenSSLSocket> client;
    std::unique_ptr<COpenSSLSocket> server;
    bool open()
    {
        auto& certs = tlstest::Certificates::get();
        if (!certs.ok())
            return false;
        CTCPListenSocket listener(true);
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        server = std::make_unique<COpenSSLSocket>(true, true, true);
        server->certificateFile = certs.pem("server");
        server->privateKeyFile = certs.key("server");
        server->setVerifyPeer(false);
        bool ok = false;
        std::thread t([&] {
            CTCPSocket accepted(true);
            if (listener.accept(accepted, 20000)) {
                try {
                    server->adoptConnection(accepted);
                    ok = true;
                } catch (const std::exception&) {
                }
            }
        });
        client = std::make_unique<COpenSSLSocket>(false, true, true);
        client->trustedCertificatesFile = certs.pem("ca");
        client->setUseSystemTrust(false);
        CTCPSocket tcp(true);
        bool cok = false;
        if (tcp.connect("127.0.0.1", port, 10000)) {
            try {
                client->adoptConnection(tcp);
                cok = true;
            } catch (const std::exception&) {
            }
        }
        t.join();
        return ok && cok;
    }
};

// The directory, the engine on router a, the requester on router b.
struct World {
    World()
    {
        char pattern[] = "/tmp/zvft-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        for (int i = 0; i < kEntries; ++i) {
            std::FILE* f = std::fopen((dir + "/file-" + std::to_string(i) + ".txt").c_str(), "w");
            if (f) {
                std::fputs("x", f);
                std::fclose(f);
            }
        }
        a.setNodeID(7);
        b.setNodeID(7);
        TlsPair p;
        if (!p.open())
            return;
        bool bOk = false;
        CTCPSocket* s = p.server.release();
        std::thread t([&] { bOk = b.connectToRouter(s, 2, 2); });
        const bool aOk = a.connectToRouter(p.client.release(), 1, 2);
        t.join();
        if (!aOk || !bOk)
            return;
        engine = std::make_unique<FileTransferService2::AFileTransferService>(FileTransferService2::routerStreams(a));
        token = engine->createSecurityToken(true, false, false, {dir}, 3600);
        ok = true;
    }
    ~World()
    {
        engine.reset();
        CDir(dir).recursiveDelete(false);
    }
    std::string dir;
    mrs::CMessageRouter a{0};
    mrs::CMessageRouter b{0};
    std::unique_ptr<FileTransferService2::AFileTransferService> engine;
    std::string token;
    bool ok = false;
};

World& world()
{
    static World w;
    return w;
}

void BM_EngineListing(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("no TLS link");
        return;
    }
    const std::string request =
        mapToEscapedString({{"request", "get directory listing"}, {"token", w.token}, {"path", w.dir}});
    size_t lines = 0;
    for (auto _ : state) {
        auto stream = w.b.createStream(w.engine->getListenerAddress(), 10000);
        if (!stream || stream->write(request.data(), request.size(), 10000) <= 0) {
            state.SkipWithError("no stream");
            return;
        }
        mrs::CZlibByteStream in(stream, true, false);
        FileTransferService2::LineReader reader(in);
        std::string line;
        lines = 0;
        while (reader.readLine(line, 512000))
            ++lines;
    }
    if (lines != static_cast<size_t>(kEntries) + 4)  // header and "." (the share itself has no "..")
        state.SkipWithError("short listing");
    state.counters["lines"] = static_cast<double>(lines);
}

void BM_LsLa(benchmark::State& state)
{
    World& w = world();
    const std::string command = "ls -la '" + w.dir + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ls failed");
            return;
        }
    }
}

}  // namespace

BENCHMARK(BM_EngineListing)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LsLa)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
