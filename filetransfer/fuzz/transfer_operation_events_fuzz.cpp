// Random event maps (one escaped map per line) into a running transfer
// operation and through a watcher: no input crashes them, and the signals
// keep their order (started once and first, files opened and closed in
// turn, finished once and last).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "filetransfer/TransferOperation.h"
#include "misc/util/escaped_map.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"

using file_transfer::TransferOperation;

namespace {

// Aborts by itself rather than through assert, so a broken rule still ends the run when NDEBUG is
// defined.
void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_transfer_operation_events: %s\n", what);
        std::abort();
    }
}

// Follows one operation's signals as a small state machine: started counts 0 to 1, open flips with
// each file, finished is set once. Each slot checks the state before changing it. An input may
// stop in mid-transfer, so an unfinished operation is no failure.
struct Order : sigslot::has_slots<Order> {
    // A remote operation has begun before anyone can connect.
    explicit Order(TransferOperation& op) : started(op.hasBegun() ? 1 : 0), finished(op.getState() == 3)
    {
        // When hasBegun() was already true, started is 1 from the constructor, and even a single
        // start signal aborts.
        op.eventStarted.connect(this, [this](TransferOperation*) {
            check(started == 0 && !finished, "started twice or after the end");
            ++started;
        });
        op.eventFileStarted.connect(this, [this](TransferOperation*) {
            check(started == 1 && !open && !finished, "a file started out of turn");
            open = true;
        });
        op.eventFileEnded.connect(this, [this](TransferOperation*, std::string) {
            check(open && !finished, "a file ended that was not open");
            open = false;
        });
        op.eventProgress.connect(this, [this](TransferOperation*) { check(!finished, "progress after the end"); });
        op.eventFinished.connect(this, [this](TransferOperation*) {
            // A file still open here aborts too: its end must be signalled before the operation's.
            check(started == 1 && !open && !finished, "finished out of turn");
            finished = true;
        });
    }
    // The slots capture this, so they are cut before the object goes.
    ~Order() override { disconnect_all(); }
    int started;
    bool open = false;
    bool finished;
};

message_dispatcher::CDispatchedMessage message(message_dispatcher::CDispatcher* d, StringMap values)
{
    return message_dispatcher::CDispatchedMessage(d, "LocalFileTransfer", std::move(values), mrs::RAddress(),
                                                  mrs::RAddress(), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // No feeder: the operation's own requests are dropped.
    static message_dispatcher::CDispatcher* dispatcher = new message_dispatcher::CDispatcher(nullptr);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<StringMap> events;
    // The <= lets empty input yield one empty map, so events.front() is valid. "a\n" gives two
    // events: end 1, then start 2 equals the size and adds an empty one.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        events.push_back(escapedStringToMap(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    StringMap first = events.front();
    static const char* const kinds[] = {"DownloadTransferStarted", "UploadTransferStarted", "DeleteOperationStarted"};
    // Without an action the input's length picks one: 10 bytes give 10 % 3 = 1, an upload.
    if (first.count("action") == 0)
        first["action"] = kinds[size % 3];
    auto op = file_transfer::TransferOperationRemote::create(dispatcher, nullptr, message(dispatcher, first));
    if (!op)
        return 0;
    Order order(*op);
    // Event 0 was used up by create().
    for (size_t i = 1; i < events.size(); ++i) {
        op->onFileTransferEvent(message(dispatcher, events[i]));
        // Only the key's presence counts. The loop goes on, so later lines reach an operation
        // already cancelled.
        if (events[i].count("(cancel)"))
            op->cancelTransfer(0);
    }
    // Order is connected to op alone, so this pass looks only for crashes.
    file_transfer::TransferOperationRemoteWatcher watcher(dispatcher, nullptr, "");
    watcher.onTransferStarted(message(dispatcher, first));
    return 0;
}
