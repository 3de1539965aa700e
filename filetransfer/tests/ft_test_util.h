// The engine over one in-process router, a requester that opens streams to
// it, and a tree of files to share.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/LineReader.h"
#include "filetransfer/SendReceive.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/temp_dir.h"
#include "router/CByteStream.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"

namespace fttest {

using FileTransferService2::AFileTransferService;

// The engine with its special folders given by the test and its events kept.
class TestEngine : public AFileTransferService {
public:
    explicit TestEngine(std::unique_ptr<FileTransferService2::EngineStreams> streams)
        : AFileTransferService(std::move(streams))
    {
    }
    ~TestEngine() override { shutdown(); }
    std::vector<std::pair<std::string, CPath>> specialFolders() override
    {
        std::lock_guard<std::mutex> hold(mutex);
        return folders;
    }
    bool onUploadOverwritePrompt(int32_t, const std::string&, const std::string&, const std::string&,
                                 const std::string&) override
    {
        prompts.fetch_add(1);
        return promptAnswer.load();
    }
    void onDirectoryListingEntries(int32_t, const std::vector<std::string>&, uint32_t, uint32_t) override
    {
        batches.fetch_add(1);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, CPath>> folders;
    std::atomic<bool> promptAnswer{true};
    std::atomic<int> prompts{0};
    std::atomic<int> batches{0};
};

// The transfer threads start without their pause while it lives.
struct NoStartPause {
    NoStartPause() { FileTransferService2::setTransferStartPause(0); }
    ~NoStartPause() { FileTransferService2::setTransferStartPause(250); }
};

// Polls until cond holds, bounded (a condition the test observes, not a time).
inline bool eventually(const std::function<bool()>& cond, int timeoutMs = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string request(const StringMap& map) { return mapToEscapedString(map); }

// What a representative does: one payload out, then what comes back.
struct Requester {
    explicit Requester(mrs::IStreamFactory& factory, const mrs::RAddress& listener) : factory(factory), listener(listener) {}

    std::shared_ptr<mrs::CStream> open(const std::string& payload)
    {
        auto stream = factory.createStream(listener, 10000);
        if (stream && !payload.empty())
            stream->write(payload.data(), payload.size(), 10000);
        return stream;
    }
    // Raw payloads until the stream ends (or nothing comes for a while).
    std::vector<std::string> payloads(const std::string& payload, int waitMs = 10000)
    {
        std::vector<std::string> out;
        auto stream = open(payload);
        if (!stream)
            return {"<no stream>"};
        std::string one;
        while (true) {
            const int n = stream->read(one, waitMs);
            if (n <= 0)
                break;
            out.push_back(one);
        }
        return out;
    }
    // Inflated lines until the stream ends.
    std::vector<std::string> lines(const std::string& payload)
    {
        std::vector<std::string> out;
        auto stream = open(payload);
        if (!stream)
            return {"<no stream>"};
        mrs::CZlibByteStream in(stream, true, false);
        FileTransferService2::LineReader reader(in);
        std::string line;
        while (reader.readLine(line, 512000))
            out.push_back(line);
        if (!line.empty())
            out.push_back(line + "<no line end>");
        return out;
    }
    mrs::IStreamFactory& factory;
    mrs::RAddress listener;
};

// A router, the engine over it and a requester.
struct EngineOnRouter {
    EngineOnRouter()
        : engine(std::make_unique<TestEngine>(FileTransferService2::routerStreams(router)))
        , requester(router, engine->getListenerAddress())
    {
    }
    ~EngineOnRouter() { engine.reset(); }
    mrs::CMessageRouter router{0};
    std::unique_ptr<TestEngine> engine;
    Requester requester;
};

// A tree to share: docs/ with files, a hidden file, a subdirectory, a FIFO,
// a socket, a link inside and a link out; docs2/ beside it; outside/.
struct Tree {
    Tree()
    {
        mk("docs");
        mk("docs/sub");
        put("docs/a.txt", "alpha");
        put("docs/.hidden", "h");
        put("docs/sub/b.txt", "beta");
        mk("docs2");
        put("docs2/x.txt", "x");
        mk("outside");
        put("outside/secret.txt", "s");
        ::mkfifo(file("docs/fifo").c_str(), 0600);
        socketPath = file("docs/sock");
        sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socketPath.size() < sizeof addr.sun_path) {
            socketPath.copy(addr.sun_path, socketPath.size());
            ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        ::symlink("sub", file("docs/in").c_str());
        ::symlink((dir.path() + "/outside").c_str(), file("docs/out").c_str());
    }
    ~Tree()
    {
        if (sock >= 0)
            ::close(sock);
    }
    std::string file(const std::string& name) const { return real + "/" + name; }
    void mk(const std::string& name) const { ::mkdir(file(name).c_str(), 0755); }
    void put(const std::string& name, const std::string& text) const
    {
        FILE* f = std::fopen(file(name).c_str(), "wb");
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    zvtest::TempDir dir{"zvft"};
    // The temporary directory may itself lie behind a link.
    std::string real = CPath(dir.path(), CPath::kFollowLinks, "/").getRealPath(false);
    std::string socketPath;
    int sock = -1;
};

// The value of key in one entry line.
inline std::string field(const std::string& line, const std::string& key)
{
    const StringMap map = escapedStringToMap(line);
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

}  // namespace fttest
