// Answers to "get directory listing" and "delete files" as a server might
// send them: the first input byte picks the request (bit 0) and whether the
// rest goes out deflated or raw, corrupt deflate data included (bit 1).
// Every exchange must end with exactly one ending event.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/SendReceive.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"

using namespace FileTransferService2;

namespace {

class Counting : public AFileTransferService {
public:
    using AFileTransferService::AFileTransferService;
    ~Counting() override { shutdown(); }
    void onDirectoryListingEntries(int32_t handle, const std::vector<std::string>&, uint32_t, uint32_t) override
    {
        acknowledgeListingEntries(handle);
    }
    void onDirectoryListingEnded(int32_t, const std::string&, const std::string&) override { ends.fetch_add(1); }
    void onDeleteOperationEnded(int32_t, const std::string&, bool) override { ends.fetch_add(1); }
    std::atomic<int> ends{0};
};

struct World {
    World() { setTransferStartPause(0); }
    mrs::CMessageRouter router{0};
    std::unique_ptr<Counting> engine = std::make_unique<Counting>(routerStreams(router));
    std::shared_ptr<mrs::CStreamListener> listener = router.createStreamListener(0);
};

World& world()
{
    static World* w = new World();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    World& w = world();
    const bool deletion = (data[0] & 1) != 0;
    const bool raw = (data[0] & 2) != 0;
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    std::thread server([&] {
        auto stream = w.listener->accept(10000);
        if (!stream || stream->readClosed())
            return;
        std::string request;
        stream->read(request, 10000);
        if (raw) {
            for (size_t at = 0; at < answer.size(); at += 1000)
                stream->write(answer.data() + at, std::min<size_t>(1000, answer.size() - at), 1000);
        } else {
            mrs::CZlibByteStream out(stream, false, true);
            out.write(answer.data(), answer.size());
            out.flush();
        }
        stream->close();
    });
    const int before = w.engine->ends.load();
    std::string error;
    const int32_t handle = deletion ? w.engine->startDeleteFiles({"/x"}, w.listener->getAddress(), "u:1", {})
                                    : w.engine->startGetDirectoryListing("/x", w.listener->getAddress(), "u:1", error);
    server.join();
    if (handle <= 0)
        std::abort();
    // Bounded: a thread that never ends is a fault as well.
    for (int i = 0; i < 3000 && w.engine->ends.load() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (w.engine->ends.load() != before + 1)
        std::abort();
    return 0;
}
