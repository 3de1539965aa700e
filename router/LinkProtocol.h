// What travels on a router-to-router link: the handshake lines and the
// 36-byte little-endian frame header, and the link's read buffer that cuts
// incoming bytes into frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mrs {

constexpr char kHelloLine[] = "hello Mrs. Router";
constexpr size_t kFrameHeaderSize = 36;
// One limit for the header check and the read buffer: any length a receiver
// accepts also fits the buffer.
constexpr uint32_t kMaxFramePayload = 164096;
constexpr uint32_t kMaxFrameLength = kFrameHeaderSize + kMaxFramePayload;  // 164132
constexpr size_t kReadBufferStep = 16640;
constexpr size_t kMaxReadBuffer = ((kMaxFrameLength + kReadBufferStep - 1) / kReadBufferStep) * kReadBufferStep;
constexpr uint32_t kRouterHandlerID = 1;
constexpr uint32_t kInitialTTL = 5;
// A flag bit a router sets on a frame it queues from a link (read by the
// mailbox; what a peer sends in it changes nothing but that mark).
constexpr uint32_t kFlagFromLink = 0x80000000u;
constexpr int32_t kDefaultSendWindow = 65536;
constexpr int32_t kMaxSendWindow = 104857600;
constexpr uint32_t kFirstRouterID = 1024;

struct FrameHeader {
    uint32_t length = kFrameHeaderSize;
    uint32_t srcNodeID = 0;
    uint32_t srcRouterID = 0;
    uint32_t dstNodeID = 0;
    uint32_t dstRouterID = 0;
    uint32_t dstHandlerID = 0;
    uint32_t flowControlKey = 0;
    uint32_t flags = 0;  // bit 0: the payload may be logged
    uint32_t ttl = 0;    // low byte: time to live; upper 24 bits: acknowledgement mark (never on the wire)

    void encode(uint8_t* out) const;
    static FrameHeader decode(const uint8_t* in);
    uint32_t payloadSize() const { return length - static_cast<uint32_t>(kFrameHeaderSize); }
};

uint32_t readLE32(const uint8_t* p);
void writeLE32(uint8_t* p, uint32_t v);

// A whole frame: header bytes then payload, one heap block.
std::vector<uint8_t> buildFrame(const FrameHeader& header, const void* payload, size_t length);

// One payload given as two pieces, head then body (a record's type byte and
// its data, say), so that a sender need not join them into a buffer of its
// own before the frame copies them anyway.
struct PayloadPieces {
    const void* head = nullptr;
    size_t headLength = 0;
    const void* body = nullptr;
    size_t bodyLength = 0;

    size_t size() const { return headLength + bodyLength; }
    void copyTo(uint8_t* out) const;
    std::string joined() const;
};
std::vector<uint8_t> buildFrame(const FrameHeader& header, const PayloadPieces& payload);

// Frame blocks are reused: one thread allocates a frame and another frees it,
// and at 16 KiB a piece that churn makes the allocator hand pages back and
// fault them in again on every frame. takeFrameBlock gives a block holding
// exactly [data, data + length); returnFrameBlock keeps a bounded number of
// blocks of at most one link frame's size.
std::vector<uint8_t> takeFrameBlock(const uint8_t* data, size_t length);
void returnFrameBlock(std::vector<uint8_t>&& block);

// The link's unprocessed input. grow() makes room before a read; process()
// hands every complete frame to the callback (which may edit the frame in
// place) and keeps the rest.
class LinkReadBuffer {
public:
    enum class Result { Ok, BufferLimit, BadLength };

    // Room for the next read; BufferLimit when the buffer may not grow further.
    Result prepare();
    uint8_t* freeSpace() { return data_.data() + used_; }
    size_t freeSize() const { return data_.size() - used_; }
    void commit(size_t n) { used_ += n; }
    // Walks the complete frames; BadLength on an impossible length field.
    Result process(const std::function<void(uint8_t* frame, uint32_t length)>& onFrame);

    size_t used() const { return used_; }
    size_t capacity() const { return data_.size(); }

private:
    std::vector<uint8_t> data_;
    size_t used_ = 0;
};

// Handshake readings. A number line reads as an unsigned decimal (empty or
// non-numeric: 0).
uint32_t parseHandshakeNumber(std::string_view line);
std::string propertiesLine(int32_t sendWindow);
// The peer's "send_window_size" (missing or non-numeric: 0).
int32_t parsePeerWindow(std::string_view line);

struct WindowVerdict {
    bool ok = false;
    int32_t window = 0;   // the window the router uses afterwards
    std::string message;  // the log text of the outcome
};
WindowVerdict reconcileWindows(int32_t own, int32_t peer, std::string_view peerLine);

}  // namespace mrs
