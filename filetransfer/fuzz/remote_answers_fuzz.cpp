// Answers to "mkdir" and "rename" as a server might send them: the first
// input byte picks the request, the rest is cut at '|' into the payloads a
// scripted listener writes back before it closes. Neither request may fail
// in any other way than by its result, and a true rename reports the path
// the answer gave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filetransfer/AFileTransferService.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"

using namespace FileTransferService2;

namespace {

struct World {
    mrs::CMessageRouter router{0};
    std::unique_ptr<AFileTransferService> engine = std::make_unique<AFileTransferService>(routerStreams(router));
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
    const bool rename = (data[0] & 1) != 0;
    std::vector<std::string> answers(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '|')
            answers.emplace_back();
        else
            answers.back() += static_cast<char>(data[i]);
    }
    std::thread server([&] {
        auto stream = w.listener->accept(10000);
        if (!stream || stream->readClosed())
            return;
        std::string request;
        stream->read(request, 10000);
        for (const auto& answer : answers)
            if (!answer.empty() && answer.size() <= static_cast<size_t>(mrs::kStreamMaxPayload))
                stream->write(answer.data(), answer.size(), 1000);
        stream->close();
    });
    std::string error;
    std::string newPath;
    std::vector<std::string> sent;
    for (const auto& answer : answers)
        if (!answer.empty())
            sent.push_back(answer);
    if (rename) {
        const bool ok = w.engine->renameRemote("/x/y", "z", w.listener->getAddress(), "u:1", error, newPath);
        const bool expected = !sent.empty() && sent[0] == "success";
        if (ok != expected || (ok && newPath != (sent.size() > 1 ? sent[1] : std::string())))
            std::abort();
    } else {
        const bool ok = w.engine->makeRemoteDirectory("/x/y", w.listener->getAddress(), "u:1", error);
        if (ok != (!sent.empty() && sent[0] == "success"))
            std::abort();
        if (!ok && !sent.empty() && sent[0] == "failed" && error != (sent.size() > 1 ? sent[1] : std::string()))
            std::abort();
    }
    server.join();
    return 0;
}
