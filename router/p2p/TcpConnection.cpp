#include "router/p2p/TcpConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/blog.h"
#include "router/p2p/GlibLog.h"
#include "router/p2p/P2PErrors.h"
// Last: the calls below go through the library opened at run time.
#include "router/p2p/NiceCalls.h"

namespace mrs {

namespace {

struct InnerSource {
    GSource base;
    TcpConnection* owner;
    // The inner end. Its conditions are set in prepare, on the thread that
    // iterates the context, just before the context polls: changing them
    // there needs no wake-up of the context.
    GPollFD poll;
    bool polled;
};

int64_t clockNow()
{
    // pseudotcp reads this same clock: monotonic milliseconds.
    return g_get_monotonic_time() / 1000;
}

}  // namespace

TcpConnection::TcpConnection(GMainContext* context, PacketSender sendPacket, int mtu)
    : context_(context), sendPacket_(std::move(sendPacket))
{
    routeGlibLogging();
    PseudoTcpCallbacks callbacks = {this, &cbOpened, &cbReadable, &cbWritable, &cbClosed, &cbWritePacket};
    tcp_ = pseudo_tcp_socket_new(0, &callbacks);
    if (pair_.outer() == nullptr || pair_.second() == nullptr) {
        g_object_unref(tcp_);
        throw p2p_pj_error(EMFILE, "cannot create the stream's socket pair");
    }
    innerFd_ = pair_.second()->getHandle(true);
    const int flags = fcntl(innerFd_, F_GETFL);
    fcntl(innerFd_, F_SETFL, flags | O_NONBLOCK);
    // Made once: connectors on several threads used to write the shared table's
    // dispatch field each time they built a stream.
    static GSourceFuncs innerFuncs = {&TcpConnection::prepareInner, &TcpConnection::checkInner,
                                      &TcpConnection::dispatchInner, nullptr, nullptr, nullptr};
    innerSource_ = g_source_new(&innerFuncs, sizeof(InnerSource));
    auto* inner = reinterpret_cast<InnerSource*>(innerSource_);
    inner->owner = this;
    inner->poll.fd = innerFd_;
    inner->poll.events = 0;
    inner->poll.revents = 0;
    inner->polled = true;
    g_source_add_poll(innerSource_, &inner->poll);
    // GLib takes a source that may not recurse out of the poll while it
    // dispatches and puts it back after, waking the context both times; the
    // dispatch never iterates the context, so it may "recurse".
    g_source_set_can_recurse(innerSource_, TRUE);
    g_source_attach(innerSource_, context_);

    // libnice's options are properties; Nagle stays on.
    g_object_set(tcp_, "no-delay", FALSE, "snd-buf", static_cast<guint>(kSendBuffer), "rcv-buf",
                 static_cast<guint>(kReceiveBuffer), nullptr);
    BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Creating pseudotcp object (%p).\n", static_cast<void*>(this));
    pseudo_tcp_socket_notify_mtu(tcp_, static_cast<guint16>(mtu));
}

TcpConnection::~TcpConnection()
{
    BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Destroying TcpConnection object (%p)\n", static_cast<void*>(this));
    try {
        if (!shutDown_)
            shutdown();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_P2P, BL_WARNING, "TcpConnection shutdown failed -- %s\n", e.what());
    }
    g_object_unref(tcp_);
}

int TcpConnection::startConnect()
{
    g_object_set(tcp_, "no-delay", FALSE, "ack-delay", 0u, nullptr);
    BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Starting pseduo TCP connect (%p).\n", static_cast<void*>(this));
    return pseudo_tcp_socket_connect(tcp_) ? 0 : -1;
}

int TcpConnection::updateClock(uint64_t* nowMs)
{
    pseudo_tcp_socket_notify_clock(tcp_);
    const int64_t now = clockNow();
    if (nowMs != nullptr)
        *nowMs = static_cast<uint64_t>(now);
    guint64 next = 0;
    // The stream gives the time of its next clock, not a delay.
    if (!pseudo_tcp_socket_get_next_clock(tcp_, &next))
        return 300;
    if (static_cast<int64_t>(next) <= now)
        return 0;
    const uint64_t delay = next - static_cast<uint64_t>(now);
    return delay > 300000 ? 300000 : static_cast<int>(delay);
}

int TcpConnection::state() const
{
    guint value = 0;
    g_object_get(tcp_, "state", &value, nullptr);
    return static_cast<int>(value);
}

std::unique_ptr<CTCPSocket> TcpConnection::open()
{
    CMutexLocker locker(lock_);
    outerHandedOver_ = true;
    fromTcpReady_ = true;
    std::unique_ptr<CTCPSocket> outer = pair_.takeFirst();
    pullWanted_ = false;
    guarded([this] { pullFromTcp(); });
    return outer;
}

void TcpConnection::onPacket(const char* bytes, size_t length)
{
    if (length > 65535)
        return;
    pseudo_tcp_socket_notify_packet(tcp_, bytes, static_cast<guint32>(length));
}

void TcpConnection::shutdown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Shutting down pseudotcp (%p).\n", static_cast<void*>(this));
    if (!outerHandedOver_) {
        std::unique_ptr<CTCPSocket> outer = pair_.takeFirst();
        if (outer)
            outer->close();
    }
    if (innerSource_ != nullptr) {
        g_source_destroy(innerSource_);
        g_source_unref(innerSource_);
        innerSource_ = nullptr;
    }
    updateClock();
    pseudo_tcp_socket_close(tcp_, FALSE);
    if (pair_.second() != nullptr) {
        pair_.second()->shutdown(SHUT_RDWR);
        pair_.second()->close();
    }
    innerFd_ = -1;
}

void TcpConnection::raiseDeferred()
{
    if (deferred_) {
        std::exception_ptr error = deferred_;
        deferred_ = nullptr;
        std::rethrow_exception(error);
    }
}

template <typename F>
void TcpConnection::guarded(F&& f)
{
    // Nothing may raise through the C frames of GLib and libnice.
    try {
        f();
    } catch (...) {
        if (!deferred_)
            deferred_ = std::current_exception();
    }
}

int TcpConnection::wantedEvents() const
{
    int wanted = 0;
    if ((tcpOpened_ || fromTcpReady_) && !readEnded_ && readStart_ + readCount_ < kBridgeBuffer)
        wanted |= G_IO_IN;
    if (sendPending_)
        wanted |= G_IO_OUT;
    return wanted;
}

void TcpConnection::pushToTcp()
{
    while (readCount_ > 0) {
        const gint taken = pseudo_tcp_socket_send(tcp_, reinterpret_cast<const char*>(readBuffer_ + readStart_),
                                                  static_cast<guint32>(readCount_));
        if (taken <= 0)
            break;
        readStart_ += static_cast<size_t>(taken);
        readCount_ -= static_cast<size_t>(taken);
    }
    if (readCount_ == 0 || readStart_ > 0) {
        std::memmove(readBuffer_, readBuffer_ + readStart_, readCount_);
        readStart_ = 0;
    }
}

void TcpConnection::readInner()
{
    while (innerFd_ >= 0 && !readEnded_ && readStart_ + readCount_ < kBridgeBuffer) {
        const ssize_t n = ::recv(innerFd_, readBuffer_ + readStart_ + readCount_,
                                 kBridgeBuffer - readStart_ - readCount_, 0);
        if (n > 0) {
            readCount_ += static_cast<size_t>(n);
            pushToTcp();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        BLOG_PRINTF(BC_MRS_P2P, BL_DBG1,
                    "SocketDriver -- EOF or error on p2p stream (bytes_read: %d) -- break read cycle -- to be "
                    "cleaned up later\n",
                    static_cast<int>(n));
        readEnded_ = true;
    }
}

void TcpConnection::flushInner()
{
    while (writeCount_ > 0) {
        const ssize_t n = ::send(innerFd_, writeBuffer_ + writeStart_, writeCount_, MSG_NOSIGNAL);
        if (n > 0) {
            writeStart_ += static_cast<size_t>(n);
            writeCount_ -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            sendPending_ = true;
            break;
        }
        throw p2p_pj_error(n < 0 ? errno : EPIPE);
    }
    std::memmove(writeBuffer_, writeBuffer_ + writeStart_, writeCount_);
    writeStart_ = 0;
}

void TcpConnection::pullFromTcp()
{
    if (innerFd_ < 0 || sendPending_ || !fromTcpReady_)
        return;
    for (;;) {
        if (writeCount_ < kBridgeBuffer) {
            const gint n = pseudo_tcp_socket_recv(tcp_, reinterpret_cast<char*>(writeBuffer_ + writeCount_),
                                                  kBridgeBuffer - writeCount_);
            if (n > 0)
                writeCount_ += static_cast<size_t>(n);
        }
        if (writeCount_ == 0)
            return;
        flushInner();
        if (sendPending_)
            return;
    }
}

void TcpConnection::cbOpened(PseudoTcpSocket*, gpointer data)
{
    auto* self = static_cast<TcpConnection*>(data);
    CMutexLocker locker(self->lock_);
    self->tcpOpened_ = true;
    self->guarded([self] { self->pushToTcp(); });
}

void TcpConnection::cbReadable(PseudoTcpSocket*, gpointer data)
{
    // The stream reports each segment as it arrives; the move to the inner end
    // waits for the context's next pass, so that a batch of datagrams leaves
    // in full steps rather than one send per segment.
    auto* self = static_cast<TcpConnection*>(data);
    CMutexLocker locker(self->lock_);
    self->pullWanted_ = true;
}

void TcpConnection::cbWritable(PseudoTcpSocket* tcp, gpointer data)
{
    cbOpened(tcp, data);
}

void TcpConnection::cbClosed(PseudoTcpSocket*, guint32, gpointer)
{
    // The connector sees the closed stream through its state.
}

PseudoTcpWriteResult TcpConnection::cbWritePacket(PseudoTcpSocket*, const gchar* bytes, guint32 length,
                                                  gpointer data)
{
    auto* self = static_cast<TcpConnection*>(data);
    self->guarded([&] { self->sendPacket_(bytes, length); });
    return WR_SUCCESS;
}

bool TcpConnection::pullDue() const
{
    return pullWanted_ && fromTcpReady_ && !sendPending_ && innerFd_ >= 0;
}

gboolean TcpConnection::prepareInner(GSource* source, gint* timeout)
{
    auto* inner = reinterpret_cast<InnerSource*>(source);
    TcpConnection* self = inner->owner;
    CMutexLocker locker(self->lock_);
    const int wanted = self->wantedEvents();
    inner->poll.events = static_cast<gushort>(wanted);
    // A closed or failed socket reports so to every poll, watched or not:
    // leave it out of the poll while nothing is wanted, or the context
    // would never wait again.
    if (self->hungUp_ && (wanted == 0) == inner->polled) {
        if (inner->polled)
            g_source_remove_poll(source, &inner->poll);
        else
            g_source_add_poll(source, &inner->poll);
        inner->polled = !inner->polled;
        inner->poll.revents = 0;
    }
    *timeout = -1;
    return self->pullDue() ? TRUE : FALSE;
}

gboolean TcpConnection::checkInner(GSource* source)
{
    auto* inner = reinterpret_cast<InnerSource*>(source);
    TcpConnection* self = inner->owner;
    CMutexLocker locker(self->lock_);
    const int revents = inner->polled ? inner->poll.revents : 0;
    if ((revents & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) != 0)
        self->hungUp_ = true;
    const bool ready = inner->poll.events != 0 && (revents & (inner->poll.events | G_IO_HUP | G_IO_ERR)) != 0;
    return ready || self->pullDue() ? TRUE : FALSE;
}

gboolean TcpConnection::dispatchInner(GSource* source, GSourceFunc, gpointer)
{
    auto* inner = reinterpret_cast<InnerSource*>(source);
    TcpConnection* self = inner->owner;
    const int ready =
        inner->polled && inner->poll.events != 0 ? inner->poll.revents & (inner->poll.events | G_IO_HUP | G_IO_ERR) : 0;
    inner->poll.revents = 0;
    CMutexLocker locker(self->lock_);
    if ((ready & (G_IO_HUP | G_IO_ERR)) != 0)
        self->hungUp_ = true;
    self->guarded([self, ready] {
        // A hung-up end answers a waiting send at once (with its error).
        if ((ready & (G_IO_OUT | G_IO_HUP | G_IO_ERR)) != 0 && self->sendPending_) {
            self->sendPending_ = false;
            self->pullWanted_ = true;
        }
        if (self->pullWanted_) {
            self->pullWanted_ = false;
            self->pullFromTcp();
        }
        if ((ready & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0)
            self->readInner();
    });
    return G_SOURCE_CONTINUE;
}

}  // namespace mrs
