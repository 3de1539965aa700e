// A request payload straight to the request thread's dispatch, on a fixed
// tree: no input crashes it, and nothing outside the shared directory
// changes ("token=good" in the input stands for a token with every right on
// the share, "token=wide" for one on the share and a file beside it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/SendReceive.h"
#include "misc/util/CDir.h"
#include "misc/util/tests/process_temp_dir.h"
#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"

using namespace FileTransferService2;

namespace {

struct World {
    explicit World(const std::string& dir)
    {
        base = CPath(dir, CPath::kFollowLinks, "/").getRealPath(false);
        ::mkdir((base + "/outside").c_str(), 0700);
        std::FILE* f = std::fopen((base + "/outside/keep").c_str(), "w");
        if (f)
            std::fclose(f);
        reset();
        // Deletions now run their exchange; their pause would only slow the runs.
        setTransferStartPause(0);
        engine = std::make_unique<AFileTransferService>(routerStreams(router));
        good = engine->createSecurityToken(true, true, true, {base + "/share"}, 1000000);
        wide = engine->createSecurityToken(true, true, true, {base + "/share", base + "/share/f"}, 1000000);
        own = router.createMailbox();
        own->allocateAddress();
        peer = router.createMailbox();
        peerAddress = peer->allocateAddress();
    }
    void reset()
    {
        CDir(base + "/share").recursiveDelete(false);
        ::mkdir((base + "/share").c_str(), 0700);
        ::mkdir((base + "/share/d").c_str(), 0700);
        std::FILE* f = std::fopen((base + "/share/f").c_str(), "w");
        if (f)
            std::fclose(f);
        ::symlink("../outside", (base + "/share/out").c_str());
        ::symlink("d", (base + "/share/in").c_str());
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
    std::unique_ptr<AFileTransferService> engine;
    std::string good;
    std::string wide;
    std::shared_ptr<mrs::CMailbox> own;
    std::shared_ptr<mrs::CMailbox> peer;
    mrs::RAddress peerAddress;
    size_t runs = 0;
};

World& world()
{
    // The World is left to the process's end; the directory has an owner of
    // its own that removes it when the fuzzer exits, however it exits.
    static zvtest::ProcessTempDir dir("zvft-fuzz");
    static World* w = new World(dir.path());
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > mrs::kStreamMaxPayload)
        return 0;
    World& w = world();
    std::string payload(reinterpret_cast<const char*>(data), size);
    StringMap request = escapedStringToMap(payload);
    if (request["token"] == "good")
        request["token"] = w.good;
    else if (request["token"] == "wide")
        request["token"] = w.wide;
    // Paths are taken below the tree when they name "@".
    for (const char* key : {"path", "filenames", "paths", "saveToPath"}) {
        auto it = request.find(key);
        if (it != request.end() && it->second.rfind("@", 0) == 0)
            it->second = w.base + "/share" + it->second.substr(1);
    }
    payload = mapToEscapedString(request);
    {
        auto stream = std::make_shared<mrs::CStream>(w.own, w.peerAddress);
        CHandleRequestThread thread(w.engine.get(), stream);
        // A transfer waits on a representative this target does not play: it
        // is stopped from the start (the receiving side has its own target).
        const std::string kind = request["request"];
        if (kind == "get files" || kind == "put files" || kind == "get anonymous file")
            thread.requestStop();
        thread.handleRequest(payload);
    }
    std::string drained;
    while (w.peer->readPayload(drained, 0)) {
    }
    if (w.outsideEntries() != 3)  // ".", ".." and keep
        std::abort();
    if (++w.runs % 500 == 0)
        w.reset();
    return 0;
}
