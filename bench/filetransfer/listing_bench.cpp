// A 20,000-entry directory listed through the engine over a loopback TLS
// router link (lines read through the buffered reader) beside `ls -la` of
// the same directory, in the same run. Goal: within 2x of ls. Its counter
// held_MiB is the most the process's heap grew while the listing came in
// (sampled at the header and every 1,000 lines): the serving side holds one
// chunk, not the directory. Goal: under 2 MiB.
// "mkdir" through makeRemoteDirectory between two engines over that link
// beside a stream opened on the same link with one payload each way. Goal:
// within 1.5x.
// shareFilesAnonymously over 10,000 live and 10,000 expired shares beside
// erasing the expired entries of a std::map by hand. Goal: within 2x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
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
#include "misc/util/tests/process_temp_dir.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZV_BENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_BENCH_ASAN 1
#endif
#endif
#ifdef ZV_BENCH_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// Bytes the heap holds now.
double heldBytes()
{
#ifdef ZV_BENCH_ASAN
    return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<double>(mallinfo2().uordblks);
#endif
}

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
        dir = root.path() + "/list";
        ::mkdir(dir.c_str(), 0700);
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
        ::mkdir((dir + "-mk").c_str(), 0700);
        upload = engine->createSecurityToken(false, true, false, {dir + "-mk"}, 3600);
        requester = std::make_unique<FileTransferService2::AFileTransferService>(FileTransferService2::routerStreams(b));
        echoListener = a.createStreamListener(0);
        echo = std::thread([this] {
            while (!stopEcho.load()) {
                auto stream = echoListener->accept(200);
                if (!stream || stream->readClosed())
                    continue;
                std::string one;
                if (stream->read(one, 10000) > 0)
                    stream->write(one.data(), one.size(), 10000);
                stream->close();
            }
        });
        ok = true;
    }
    ~World()
    {
        stopEcho.store(true);
        if (echo.joinable())
            echo.join();
        requester.reset();
        engine.reset();
    }
    // Declared first, so it goes last: everything below it is gone by then.
    zvtest::ProcessTempDir root{"zvft-bench"};
    std::string dir;
    mrs::CMessageRouter a{0};
    mrs::CMessageRouter b{0};
    std::unique_ptr<FileTransferService2::AFileTransferService> engine;
    std::string token;
    std::string upload;
    std::unique_ptr<FileTransferService2::AFileTransferService> requester;
    std::shared_ptr<mrs::CStreamListener> echoListener;
    std::thread echo;
    std::atomic<bool> stopEcho{false};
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
    double held = 0;
    for (auto _ : state) {
        const double before = heldBytes();
        auto stream = w.b.createStream(w.engine->getListenerAddress(), 10000);
        if (!stream || stream->write(request.data(), request.size(), 10000) <= 0) {
            state.SkipWithError("no stream");
            return;
        }
        mrs::CZlibByteStream in(stream, true, false);
        FileTransferService2::LineReader reader(in);
        std::string line;
        lines = 0;
        while (reader.readLine(line, 512000)) {
            if (++lines % 1000 == 3)
                held = std::max(held, heldBytes() - before);
        }
    }
    if (lines != static_cast<size_t>(kEntries) + 4)  // header and "." (the share itself has no "..")
        state.SkipWithError("short listing");
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["held_MiB"] = held / (1024.0 * 1024.0);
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

void BM_RemoteMkdir(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("no TLS link");
        return;
    }
    static int counter = 0;
    std::string error;
    for (auto _ : state) {
        const std::string path = w.dir + "-mk/d" + std::to_string(++counter);
        if (!w.requester->makeRemoteDirectory(path, w.engine->getListenerAddress(), w.upload, error)) {
            state.SkipWithError(("mkdir failed: " + error).c_str());
            return;
        }
    }
}

void BM_StreamOnePayloadEachWay(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("no TLS link");
        return;
    }
    const std::string request = "path=/x;request=mkdir;token=u:1";
    std::string answer;
    for (auto _ : state) {
        auto stream = w.b.createStream(w.echoListener->getAddress(), 10000);
        if (!stream || stream->write(request.data(), request.size(), 10000) <= 0 ||
            stream->readBlocking(answer, 10000) <= 0) {
            state.SkipWithError("no echo");
            return;
        }
    }
}

// The engine with its share table reachable, to plant expired shares.
class ShareEngine : public FileTransferService2::AFileTransferService {
public:
    using AFileTransferService::AFileTransferService;
    void plantExpired(int n)
    {
        for (int i = 0; i < n; ++i)
            anonymousShares_["expired-" + std::to_string(i)] = {{"/f"}, 1};
    }
};

constexpr int kShares = 10000;

void BM_ShareOverExpired(benchmark::State& state)
{
    mrs::CMessageRouter router(0);
    ShareEngine engine(FileTransferService2::routerStreams(router));
    for (int i = 0; i < kShares; ++i)
        engine.shareFilesAnonymously({"/live"}, 3600);
    for (auto _ : state) {
        state.PauseTiming();
        engine.plantExpired(kShares);
        state.ResumeTiming();
        engine.shareFilesAnonymously({"/new"}, 3600);
    }
    if (engine.anonymousShareCount() != static_cast<size_t>(kShares) + state.iterations())
        state.SkipWithError("expired shares left");
}

void BM_EraseExpiredByHand(benchmark::State& state)
{
    std::map<std::string, FileTransferService2::AnonymousShare> table;
    for (int i = 0; i < kShares; ++i)
        table[FileTransferService2::AFileTransferService::makeRandomPart()] = {{"/live"}, INT64_MAX};
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kShares; ++i)
            table["expired-" + std::to_string(i)] = {{"/f"}, 1};
        state.ResumeTiming();
        const int64_t now = clocks::monotonicSec().value();
        for (auto it = table.begin(); it != table.end();)
            it = it->second.expiry > 0 && it->second.expiry < now ? table.erase(it) : std::next(it);
        table[FileTransferService2::AFileTransferService::makeRandomPart()] = {{"/new"}, INT64_MAX};
    }
}

}  // namespace

BENCHMARK(BM_RemoteMkdir)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamOnePayloadEachWay)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShareOverExpired)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EraseExpiredByHand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineListing)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LsLa)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
