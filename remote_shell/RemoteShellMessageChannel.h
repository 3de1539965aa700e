// A representative's router stream as remote-shell messages: a reader thread
// turns the stream's bytes into chunks, the channel cuts them into messages
// and writes encoded messages back.
#pragma once

#include "misc/util/AThread.h"
#include "misc/util/ev.h"
#include "misc/util/sigslot.h"
#include "remote_shell/RemoteShellMessage.h"
#include "router/CByteStream.h"
#include "router/CStream.h"
#include "router/RAddress.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class StreamReaderThread : public AThread {
public:
    static constexpr size_t kReadSize = 65536;

    StreamReaderThread(std::shared_ptr<mrs::CStream> stream, std::string name);
    ~StreamReaderThread() override;

    void main() override;
    // Ends the reader and closes the byte stream; waits for the thread unless
    // called on it. Does nothing when the thread is not running.
    void stop();
    mrs::RAddress peerAddress() const;

    sigslot::signal<std::string> dataRead;
    sigslot::signal<StreamReaderThread*> readerClosed;

protected:
    // The flag handed to the stream's blocking calls; set (atomically)
    // before the thread's own stop flag.
    const bool* cancelFlag() const { return &cancel; }
    mrs::CByteStream& byteStream() { return *stream; }

private:
    void requestCancel();

    std::shared_ptr<mrs::CStream> rawStream;
    std::unique_ptr<mrs::CByteStream> stream;
    std::string name;
    bool cancel = false;
};

class RemoteShellMessageChannel : public StreamReaderThread, public sigslot::has_slots<RemoteShellMessageChannel> {
public:
    // More held messages than this and the reader pauses after each message.
    static constexpr size_t kHeldLimit = 10;
    static constexpr int kPauseMs = 100;
    // A peer that takes nothing of a message for this long is dropped.
    static constexpr int64_t kWriteBoundMs = 5000;

    RemoteShellMessageChannel(std::shared_ptr<mrs::CStream> stream, std::string name, ev::Context* context);
    ~RemoteShellMessageChannel() override;

    // Encodes and writes the message in one call; on failure (the bound
    // included) stops the reader and closes the stream. Callable from any
    // thread: writes to the stream are taken one at a time.
    void sendMessage(std::shared_ptr<RemoteShellMessage const> message);

    // Pauses taken for flow control so far (read by tests).
    int pauseCount() const { return pauses.load(); }

    sigslot::signal<std::shared_ptr<RemoteShellMessage const>> receivedMessage;
    sigslot::signal<RemoteShellMessageChannel*> channelClosed;

    // The owner's event context, where a viewer's slots run.
    ev::Context* getContext() const { return context; }

private:
    void onDataRead(const std::string& chunk);
    void onReaderClosed(StreamReaderThread* reader);
    void dropDelivered();

    ev::Context* context;
    std::unique_ptr<RemoteShellMessageDecoder> decoder;
    std::vector<std::shared_ptr<RemoteShellMessage const>> held;
    std::atomic<int> pauses{0};
    // The shell's thread (output) and the main thread (window sizes and the
    // like) both send; the byte stream takes one writer. Held only for the
    // write, which its bound ends.
    std::mutex writeMutex;
    bool writeFailed = false;
};
