// A reliable byte stream over the datagrams of an ICE link: libnice's
// pseudotcp, bridged to a local socket pair. The outer end becomes the
// link's socket; the inner end is pumped to and from the stream on the
// link's GMainContext, so every callback runs on the thread that iterates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <glib.h>
#include <nice/pseudotcp.h>

#include "misc/Socket/src/UDPSocket.h"
#include "misc/util/CMutex.h"

namespace mrs {

class TcpConnection {
public:
    using PacketSender = std::function<void(const char*, size_t)>;

    TcpConnection(GMainContext* context, PacketSender sendPacket, int mtu);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // 0, or negative when the stream was not new.
    int startConnect();
    // Milliseconds until the stream next needs its clock, 300 when it needs
    // none; nowMs (if given) gets the clock's current time.
    int updateClock(uint64_t* nowMs = nullptr);
    int state() const;
    static constexpr int kEstablished = PSEUDO_TCP_ESTABLISHED;
    // Hands the outer end over; the bridge pumps from then on.
    std::unique_ptr<CTCPSocket> open();
    void onPacket(const char* bytes, size_t length);
    void shutdown();
    // Raises (once) an error a callback recorded.
    void raiseDeferred();

    static constexpr size_t kBridgeBuffer = 2048;
    static constexpr int kSendBuffer = 92160;
    static constexpr int kReceiveBuffer = 81920;

private:
    class Pair : public CTCPSocketPair {
    public:
        std::unique_ptr<SocketPairSocket> takeFirst() { return std::move(first_); }
        SocketPairSocket* outer() const { return first_.get(); }
    };

    static void cbOpened(PseudoTcpSocket*, gpointer data);
    static void cbReadable(PseudoTcpSocket*, gpointer data);
    static void cbWritable(PseudoTcpSocket*, gpointer data);
    static void cbClosed(PseudoTcpSocket*, guint32 error, gpointer data);
    static PseudoTcpWriteResult cbWritePacket(PseudoTcpSocket*, const gchar* bytes, guint32 length, gpointer data);
    static gboolean prepareInner(GSource* source, gint* timeout);
    static gboolean checkInner(GSource* source);
    static gboolean dispatchInner(GSource* source, GSourceFunc, gpointer);

    template <typename F>
    void guarded(F&& f);
    void pushToTcp();
    void pullFromTcp();
    void readInner();
    void flushInner();
    int wantedEvents() const;
    bool pullDue() const;

    PseudoTcpSocket* tcp_ = nullptr;
    Pair pair_;
    int innerFd_ = -1;
    bool shutDown_ = false;
    bool outerHandedOver_ = false;
    bool readEnded_ = false;
    bool sendPending_ = false;
    bool fromTcpReady_ = false;
    bool tcpOpened_ = false;
    bool pullWanted_ = false;  // the stream has data for the inner end
    bool hungUp_ = false;      // the inner end reported a hang-up or an error
    CMutex lock_{true};
    GMainContext* context_;
    GSource* innerSource_ = nullptr;
    PacketSender sendPacket_;
    unsigned char readBuffer_[kBridgeBuffer];
    size_t readStart_ = 0, readCount_ = 0;
    unsigned char writeBuffer_[kBridgeBuffer];
    size_t writeStart_ = 0, writeCount_ = 0;
    std::exception_ptr deferred_;
};

}  // namespace mrs
