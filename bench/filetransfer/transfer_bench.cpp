// A 256 MiB file of random bytes downloaded between two engines on two
// routers linked over loopback TLS (startDownloadFiles, file to file on one file
// system) beside scp of the same file through an sshd of the benchmark's own
// on loopback (no compression), in the same run; also the upload of that
// file and a tree of 2,000 small files each way, each beside scp (-r for the
// tree) the same way. Goal: each at least 1.0x the throughput of its scp,
// the upload within 1.1x of the download's time, or 0.9x of the send-window
// bound where that is lower: the
// routers keep their 65,536-byte send window, so one stream moves at most
// that much per acknowledgement round trip; BM_LinkRoundTrip measures the
// round trip of one payload each way on the same link and reports the bound
// (window_bound_MBps). Also reported: a 64 MiB text file (the exchange's
// compression at work) and the resume of a half-sent 256 MiB file.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/filetransfer/engine_pair.h"
#include "filetransfer/AFileTransferService.h"
#include "filetransfer/SendReceive.h"
#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/tests/process_temp_dir.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"

using namespace FileTransferService2;
using benchft::Requester;
using benchft::sizeOf;
using benchft::writeFile;

namespace {

constexpr int64_t kRandomSize = 256LL << 20;
constexpr int64_t kTextSize = 64LL << 20;

bool tlsPair(std::unique_ptr<COpenSSLSocket>& client, std::unique_ptr<COpenSSLSocket>& server)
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

// 2,000 files of 1 to 16 KiB of random bytes in 20 folders of 100.
constexpr int kTreeFiles = 2000;
int64_t gTreeBytes = 0;

bool writeTree(const std::string& root)
{
    ::mkdir(root.c_str(), 0700);
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string block(16 << 10, '\0');
    for (int i = 0; i < kTreeFiles; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / 100);
        if (i % 100 == 0)
            ::mkdir(folder.c_str(), 0700);
        random.read(block.data(), static_cast<std::streamsize>(block.size()));
        const size_t size = 1024 + static_cast<unsigned char>(block[0]) * 60;
        std::ofstream out(folder + "/f" + std::to_string(i), std::ios::binary);
        out.write(block.data(), static_cast<std::streamsize>(size));
        if (!out)
            return false;
        gTreeBytes += static_cast<int64_t>(size);
    }
    return true;
}

// The files, the sending engine on router a, the receiving one on router b,
// an echo on a for the round trip, and an sshd of its own for scp.
struct World {
    World()
    {
        setTransferStartPause(0);
        dir = root.path();
        ::mkdir((dir + "/src").c_str(), 0700);
        ::mkdir((dir + "/dst").c_str(), 0700);
        ::mkdir((dir + "/up").c_str(), 0700);
        // About 1 GiB of disk at the most: the sources and one copy of each.
        why = "the source files could not be written";
        if (!writeFile(dir + "/src/random.bin", kRandomSize, false) ||
            !writeFile(dir + "/src/text.txt", kTextSize, true) || !writeTree(dir + "/src/tree"))
            return;
        why = "no TLS link";
        a.setNodeID(7);
        b.setNodeID(7);
        std::unique_ptr<COpenSSLSocket> client;
        std::unique_ptr<COpenSSLSocket> server;
        if (!tlsPair(client, server))
            return;
        bool bOk = false;
        CTCPSocket* s = server.release();
        std::thread t([&] { bOk = b.connectToRouter(s, 2, 2); });
        const bool aOk = a.connectToRouter(client.release(), 1, 2);
        t.join();
        if (!aOk || !bOk)
            return;
        sender = std::make_unique<AFileTransferService>(routerStreams(a));
        token = sender->createSecurityToken(true, true, false, {dir + "/src", dir + "/up"}, 3600);
        receiver = std::make_unique<Requester>(b);
        echoListener = a.createStreamListener(0);
        echo = std::thread([this] {
            auto stream = echoListener->accept(20000);
            std::string one;
            while (stream && !stopEcho.load()) {
                const int n = stream->read(one, 200);
                if (n < 0)
                    break;
                if (n > 0)
                    stream->write(one.data(), one.size(), 10000);
            }
        });
        roundTrip = b.createStream(echoListener->getAddress(), 10000);
        why = roundTrip ? "sshd did not start" : "no stream across the link";
        ok = roundTrip && startSshd();
    }
    bool startSshd()
    {
        const std::string d = dir + "/ssh";
        ::mkdir(d.c_str(), 0700);
        if (!tlstest::run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/hostkey") ||
            !tlstest::run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/clientkey"))
            return false;
        tlstest::writeFile(d + "/authorized", tlstest::readFile(d + "/clientkey.pub"));
        ::chmod((d + "/authorized").c_str(), 0600);
        ::mkdir("/run/sshd", 0755);
        CTCPListenSocket probe(true);
        sshPort = probe.listen("127.0.0.1", 0, 1);
        probe.close();
        tlstest::writeFile(d + "/sshd_config", "Port " + std::to_string(sshPort) + "\nListenAddress 127.0.0.1\nHostKey " +
                                                   d + "/hostkey\nAuthorizedKeysFile " + d + "/authorized\nPidFile " + d +
                                                   "/sshd.pid\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                                                   "PasswordAuthentication no\nCompression no\n"
                                                   "Subsystem sftp internal-sftp\n");
        sshd = std::make_unique<tlstest::Child>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"});
        return !sshd->waitFor("(Server listening)").empty();
    }
    // scp from the sshd's side (down) or to it (up), -r for a tree.
    std::string scpCommand(const std::string& source, const std::string& destination, bool up = false,
                           bool tree = false) const
    {
        return "scp -q " + std::string(tree ? "-r " : "") +
               "-o Compression=no -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
               " -i " + dir + "/ssh/clientkey -P " + std::to_string(sshPort) + " " + (up ? "" : "root@127.0.0.1:") +
               source + " " + (up ? "root@127.0.0.1:" : "") + destination;
    }
    ~World()
    {
        stopEcho.store(true);
        if (echo.joinable())
            echo.join();
        roundTrip.reset();
        receiver.reset();
        sender.reset();
        sshd.reset();
    }
    // Declared first, so it goes last: the engines, the routers and sshd
    // are gone by then. Its watcher removes the files (about 1 GiB) also
    // when the benchmark is stopped by hand or crashes.
    zvtest::ProcessTempDir root{"zvft-xfer-bench"};
    std::string dir;
    mrs::CMessageRouter a{0};
    mrs::CMessageRouter b{0};
    std::unique_ptr<AFileTransferService> sender;
    std::unique_ptr<Requester> receiver;
    std::string token;
    std::shared_ptr<mrs::CStreamListener> echoListener;
    std::shared_ptr<mrs::CStream> roundTrip;
    std::thread echo;
    std::atomic<bool> stopEcho{false};
    std::unique_ptr<tlstest::Child> sshd;
    uint16_t sshPort = 0;
    bool ok = false;
    std::string why;
};

World& world()
{
    static World w;
    return w;
}

void engineDownload(benchmark::State& state, const char* name, int64_t size)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError(w.why.c_str());
        return;
    }
    const std::string destination = w.dir + "/dst/" + name;
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(destination.c_str());
        state.ResumeTiming();
        const std::string status =
            w.receiver->download(w.dir + "/src/" + name, w.dir + "/dst", w.sender->getListenerAddress(), w.token, false);
        if (status != "finished" || sizeOf(destination) != size) {
            state.SkipWithError(("download ended " + status).c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_EngineDownloadRandom(benchmark::State& state) { engineDownload(state, "random.bin", kRandomSize); }
void BM_EngineDownloadText(benchmark::State& state) { engineDownload(state, "text.txt", kTextSize); }


// What a copied tree holds: its files and their bytes.
std::pair<int, int64_t> treeOf(const std::string& root)
{
    std::pair<int, int64_t> seen{0, 0};
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        if (e.is_regular_file()) {
            ++seen.first;
            seen.second += static_cast<int64_t>(e.file_size());
        }
    return seen;
}

// One copy each way between the engines (down: the receiver's download from
// the sender's engine; up: the receiver's upload into the sender's "up"),
// the large file or the tree; scp the same way beside each.
void engineCopy(benchmark::State& state, bool up, bool tree)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError(w.why.c_str());
        return;
    }
    const std::string name = tree ? "tree" : "random.bin";
    const std::string target = w.dir + (up ? "/up" : "/dst");
    const std::string destination = target + "/" + name;
    const int64_t bytes = tree ? gTreeBytes : kRandomSize;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(destination);
        state.ResumeTiming();
        const std::string source = w.dir + "/src/" + name;
        const std::string status = up ? w.receiver->upload(source, target, w.sender->getListenerAddress(), w.token)
                                      : w.receiver->download(source, target, w.sender->getListenerAddress(), w.token,
                                                             false);
        const auto copied = tree ? treeOf(destination) : std::make_pair(1, sizeOf(destination));
        if (status != "finished" || copied != std::make_pair(tree ? kTreeFiles : 1, bytes)) {
            state.SkipWithError(("copy ended " + status).c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void scpCopy(benchmark::State& state, bool up, bool tree)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError(w.why.c_str());
        return;
    }
    const std::string source = w.dir + "/src/" + (tree ? "tree" : "random.bin");
    const std::string destination = w.dir + (up ? "/up/scp" : "/dst/scp") + (tree ? "tree" : ".bin");
    const int64_t bytes = tree ? gTreeBytes : kRandomSize;
    const std::string command = w.scpCommand(source, destination, up, tree);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(destination);
        state.ResumeTiming();
        const auto copied = std::system(command.c_str()) == 0
                                ? (tree ? treeOf(destination) : std::make_pair(1, sizeOf(destination)))
                                : std::make_pair(0, int64_t{0});
        if (copied != std::make_pair(tree ? kTreeFiles : 1, bytes)) {
            state.SkipWithError("scp failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_ScpRandom(benchmark::State& state) { scpCopy(state, false, false); }
void BM_EngineUploadRandom(benchmark::State& state) { engineCopy(state, true, false); }
void BM_ScpUploadRandom(benchmark::State& state) { scpCopy(state, true, false); }
void BM_EngineDownloadTree(benchmark::State& state) { engineCopy(state, false, true); }
void BM_ScpDownloadTree(benchmark::State& state) { scpCopy(state, false, true); }
void BM_EngineUploadTree(benchmark::State& state) { engineCopy(state, true, true); }
void BM_ScpUploadTree(benchmark::State& state) { scpCopy(state, true, true); }

// The second half of the file after a cancelled first half: the partial
// file holds half the bytes and the resume trailer.
void BM_EngineResumeHalf(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError(w.why.c_str());
        return;
    }
    const std::string source = w.dir + "/src/random.bin";
    const std::string destination = w.dir + "/dst/random.bin";
    struct stat st {};
    ::stat(source.c_str(), &st);
    const std::string trailer = paddedTrailer(resumeTag(st.st_size, st.st_mtim.tv_sec));
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(destination.c_str());
        {
            std::ifstream in(source, std::ios::binary);
            std::ofstream out(destination + ".n$t", std::ios::binary | std::ios::trunc);
            std::string half(static_cast<size_t>(kRandomSize / 2), '\0');
            in.read(half.data(), static_cast<std::streamsize>(half.size()));
            out.write(half.data(), static_cast<std::streamsize>(half.size()));
            out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
        }
        state.ResumeTiming();
        const std::string status = w.receiver->download(source, w.dir + "/dst", w.sender->getListenerAddress(), w.token, true);
        if (status != "finished" || sizeOf(destination) != kRandomSize) {
            state.SkipWithError(("resume ended " + status).c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * (kRandomSize / 2 + 7680));
}

// One payload each way on an open stream across the link; the bound one
// stream can reach with the 65,536-byte window is that much per round trip.
void BM_LinkRoundTrip(benchmark::State& state)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError(w.why.c_str());
        return;
    }
    const std::shared_ptr<mrs::CStream>& stream = w.roundTrip;
    const std::string ping(64, 'p');
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (stream->write(ping.data(), ping.size(), 10000) <= 0 || stream->readBlocking(answer, 10000) <= 0) {
            state.SkipWithError("no echo");
            return;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
    state.counters["window_bound_MBps"] = 65536.0 / seconds / 1e6;
    state.counters["round_trip_us"] = seconds * 1e6;
}

}  // namespace

BENCHMARK(BM_LinkRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineDownloadRandom)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScpRandom)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineUploadRandom)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScpUploadRandom)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineDownloadTree)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScpDownloadTree)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineUploadTree)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScpUploadTree)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineDownloadText)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineResumeHalf)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
