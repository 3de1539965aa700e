#include "remote_shell/RemoteShellMessageChannel.h"

#include "logging/blog.h"
#include "remote_shell/Trace.h"

#include <algorithm>
#include <pthread.h>

// ---- reader thread -------------------------------------------------------

StreamReaderThread::StreamReaderThread(std::shared_ptr<mrs::CStream> stream, std::string name)
    : rawStream(stream)
    , stream(std::make_unique<mrs::CByteStream>(std::move(stream), true))
    , name(std::move(name))
{
}

StreamReaderThread::~StreamReaderThread()
{
    RS_TRACE_SCOPE("~StreamReaderThread", BC_NONE, BL_DBG1);
    stop();
    // Joins a thread that ended by itself but was not waited for yet.
    requestCancel();
    stopAndWait();
    stream.reset();
}

void StreamReaderThread::requestCancel() { std::atomic_ref<bool>(cancel).store(true); }

mrs::RAddress StreamReaderThread::peerAddress() const { return rawStream->getPeerAddress(); }

void StreamReaderThread::stop()
{
    RS_TRACE_SCOPE("stop", BC_NONE, BL_DBG1);
    if (!isRunning())
        return;
    requestCancel();
    setStop(true);
    if (stream->isOpen())
        stream->close();
    const pthread_t handle = getHandle();
    if (handle != AThread::kNoThread && !pthread_equal(handle, pthread_self()))
        wait(-1);
}

void StreamReaderThread::main()
{
    AThread::setCurrentThreadName(name);
    RS_TRACE_SCOPE("main", BC_NONE, BL_DBG1);
    std::string failure;
    try {
        std::vector<char> buffer(kReadSize, 0);
        while (!isStopping()) {
            const int n = stream->read(buffer.data(), buffer.size(), &cancel, false);
            if (n < 1) {
                BLOG_PRINTF(BC_NONE, BL_DBG1, "stream was closed\n");
                break;
            }
            dataRead.emit(std::string(buffer.data(), static_cast<size_t>(n)));
        }
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty())
            failure = " ";
    }
    // However the loop ended: close, then tell.
    try {
        stop();
    } catch (...) {
    }
    try {
        readerClosed.emit(this);
    } catch (...) {
    }
    if (!failure.empty())
        BLOG_PRINTF(BC_NONE, BL_FATAL, "exception in StreamReaderThread -- %s", failure.c_str());
}

// ---- message channel -----------------------------------------------------

RemoteShellMessageChannel::RemoteShellMessageChannel(std::shared_ptr<mrs::CStream> stream, std::string name,
                                                     ev::Context* context)
    : StreamReaderThread(stream, std::move(name))
    , context(context)
    , decoder(std::make_unique<RemoteShellMessageDecoder>())
{
    // Shell input and output never reach the router's log lines.
    stream->setStreamFlag(false);
    byteStream().setWriteBoundMs(kWriteBoundMs);
    auto* self = static_cast<sigslot::has_slots<RemoteShellMessageChannel>*>(this);
    readerClosed.connect(self, [this](StreamReaderThread* reader) { onReaderClosed(reader); });
    dataRead.connect(self, [this](const std::string& chunk) { onDataRead(chunk); });
}

RemoteShellMessageChannel::~RemoteShellMessageChannel()
{
    sigslot::has_slots<RemoteShellMessageChannel>::disconnect_all();
    stop();
    held.clear();
    decoder.reset();
}

void RemoteShellMessageChannel::sendMessage(std::shared_ptr<RemoteShellMessage const> message)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    if (!message)
        return;
    std::string frame;
    const std::string_view text = encodeRemoteShellMessage(*message, frame);
    bool written = false;
    bool expired = false;
    {
        std::lock_guard<std::mutex> hold(writeMutex);
        // A writer that waited here behind a failed write must not wait out
        // the bound a second time.
        if (writeFailed)
            return;
        written = byteStream().write(text.data(), text.size(), cancelFlag());
        expired = !written && byteStream().writeBoundExpired();
        writeFailed = !written;
    }
    if (!written) {
        if (expired)
            BLOG_PRINTF(BC_RS, BL_WARNING, "a viewer took no output for %lld ms: closing its stream\n",
                        static_cast<long long>(kWriteBoundMs));
        else
            BLOG_PRINTF(BC_RS, BL_DBG1, "write() failed\n");
        stop();
    }
}

void RemoteShellMessageChannel::dropDelivered()
{
    // use_count 1: only this list still refers to it, its delivery has run.
    held.erase(std::remove_if(held.begin(), held.end(),
                              [](const RemoteShellMessagePtr& m) { return !m || m.use_count() == 1; }),
               held.end());
}

void RemoteShellMessageChannel::onDataRead(const std::string& chunk)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    dropDelivered();
    const std::vector<RemoteShellMessagePtr> batch = decoder->decodeAll(chunk);
    for (const RemoteShellMessagePtr& message : batch) {
        held.push_back(message);
        receivedMessage.emit(message);
        if (held.size() > kHeldLimit) {
            pauses.fetch_add(1);
            AThread::sleep(0, kPauseMs);
            dropDelivered();
        }
    }
    if (decoder->failed()) {
        // Out of step with the peer: nothing later on this stream can be
        // trusted to start at a frame.
        stop();
    }
}

void RemoteShellMessageChannel::onReaderClosed(StreamReaderThread*)
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    channelClosed.emit(this);
}
