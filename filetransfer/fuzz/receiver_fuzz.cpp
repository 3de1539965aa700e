// Arbitrary sender lines (and data-stream bytes after a NUL) into a
// receiving thread that saves into a temporary destination: no input crashes
// it, and nothing appears outside the destination ("@" at the start of a
// path stands for the destination).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/SendReceive.h"
#include "misc/util/CDir.h"
#include "misc/util/tests/process_temp_dir.h"
#include "misc/util/escaped_map.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"

using namespace FileTransferService2;

namespace {

class Engine : public AFileTransferService {
public:
    explicit Engine(mrs::CMessageRouter& router) : AFileTransferService(routerStreams(router)) {}
    ~Engine() override { shutdown(); }
    void onDownloadTransferEnded(int32_t, const std::string&, bool) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ++ended;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
};

struct World {
    explicit World(const std::string& dir)
    {
        setTransferStartPause(0);
        base = CPath(dir, CPath::kFollowLinks, "/").getRealPath(false);
        ::mkdir((base + "/outside").c_str(), 0700);
        reset();
        engine = std::make_unique<Engine>(router);
        token = engine->createSecurityToken(false, true, false, {base + "/dest"}, 1000000);
    }
    void reset()
    {
        CDir(base + "/dest").recursiveDelete(false);
        ::mkdir((base + "/dest").c_str(), 0700);
        ::symlink("../outside", (base + "/dest/out").c_str());
    }
    size_t outsideEntries()
    {
        size_t n = 0;
        DIR* d = ::opendir((base + "/outside").c_str());
        if (d == nullptr)
            return 0;
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
        return n;
    }
    std::string base;
    mrs::CMessageRouter router{0};
    std::unique_ptr<Engine> engine;
    std::string token;
    size_t runs = 0;
};

World& world()
{
    // The World is left to the process's end; the directory has an owner of
    // its own that removes it when the fuzzer exits, however it exits.
    static zvtest::ProcessTempDir dir("zvft-rfuzz");
    static World* w = new World(dir.path());
    return *w;
}

std::string expand(const std::string& text, const std::string& dest)
{
    std::string out;
    for (char c : text) {
        if (c == '@')
            out += dest;
        else
            out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    World& w = world();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string lines = expand(input.substr(0, nul), w.base + "/dest");
    const std::string bytes = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    int before = 0;
    {
        std::lock_guard<std::mutex> hold(w.engine->mutex);
        before = w.engine->ended;
    }
    {
        auto stream = w.router.createStream(w.engine->getListenerAddress(), 10000);
        if (!stream)
            std::abort();
        const std::string request = mapToEscapedString(
            {{"request", "put files"}, {"token", w.token}, {"saveToPath", w.base + "/dest"}});
        stream->write(request.data(), request.size(), 10000);
        mrs::CZlibByteStream control(stream, true, true);
        control.setBufferSize(0);
        std::string address;
        if (control.readLine(address, 256)) {
            auto dataStream = w.router.createStream(mrs::RAddress(address), 10000);
            if (dataStream) {
                mrs::CZlibByteStream dataOut(dataStream, true, true);
                control.write(lines.data(), lines.size());
                control.flush();
                dataOut.write(bytes.data(), bytes.size());
                dataOut.flush();
                dataStream->close();
            }
        }
        stream->close();
    }
    {
        std::unique_lock<std::mutex> hold(w.engine->mutex);
        w.engine->changed.wait_for(hold, std::chrono::seconds(30), [&] { return w.engine->ended > before; });
    }
    // The request thread outlives the transfer's end. It is joined here, so
    // that no thread of this input is still running (or exiting) when the
    // leak check looks at the heap.
    while (w.engine->threadListSize() != 0) {
        w.engine->reapFinishedThreads();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (w.outsideEntries() != 2)  // "." and ".."
        std::abort();
    if (++w.runs % 200 == 0)
        w.reset();
    return 0;
}
