#include "router/LinkProtocol.h"

#include <cstring>
#include <mutex>

#include "misc/util/escaped_map.h"

namespace mrs {

uint32_t readLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void writeLE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void FrameHeader::encode(uint8_t* out) const
{
    const uint32_t fields[9] = {length,       srcNodeID,      srcRouterID, dstNodeID, dstRouterID,
                                dstHandlerID, flowControlKey, flags,       ttl};
    for (int i = 0; i < 9; ++i)
        writeLE32(out + 4 * i, fields[i]);
}

FrameHeader FrameHeader::decode(const uint8_t* in)
{
    FrameHeader h;
    uint32_t* fields[9] = {&h.length,       &h.srcNodeID,      &h.srcRouterID, &h.dstNodeID, &h.dstRouterID,
                           &h.dstHandlerID, &h.flowControlKey, &h.flags,       &h.ttl};
    for (int i = 0; i < 9; ++i)
        *fields[i] = readLE32(in + 4 * i);
    return h;
}

namespace {

struct FramePool {
    static constexpr size_t kMaxBlocks = 32;
    static constexpr size_t kMaxBlockSize = kFrameHeaderSize + 16384 + 64;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> blocks;
};

FramePool& framePool()
{
    static FramePool* pool = new FramePool;  // outlives every router thread
    return *pool;
}

std::vector<uint8_t> pooledBlock()
{
    FramePool& pool = framePool();
    std::lock_guard<std::mutex> g(pool.mutex);
    if (pool.blocks.empty())
        return {};
    std::vector<uint8_t> block = std::move(pool.blocks.back());
    pool.blocks.pop_back();
    return block;
}

}  // namespace

std::vector<uint8_t> takeFrameBlock(const uint8_t* data, size_t length)
{
    std::vector<uint8_t> block = length <= FramePool::kMaxBlockSize ? pooledBlock() : std::vector<uint8_t>();
    block.assign(data, data + length);
    return block;
}

void returnFrameBlock(std::vector<uint8_t>&& block)
{
    if (block.capacity() < 1024 || block.capacity() > FramePool::kMaxBlockSize)
        return;
    FramePool& pool = framePool();
    std::lock_guard<std::mutex> g(pool.mutex);
    if (pool.blocks.size() < FramePool::kMaxBlocks)
        pool.blocks.push_back(std::move(block));
}

std::vector<uint8_t> buildFrame(const FrameHeader& header, const void* payload, size_t length)
{
    return buildFrame(header, PayloadPieces{payload, length, nullptr, 0});
}

void PayloadPieces::copyTo(uint8_t* out) const
{
    if (headLength > 0)
        std::memcpy(out, head, headLength);
    if (bodyLength > 0)
        std::memcpy(out + headLength, body, bodyLength);
}

std::string PayloadPieces::joined() const
{
    std::string out(size(), '\0');
    copyTo(reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

std::vector<uint8_t> buildFrame(const FrameHeader& header, const PayloadPieces& payload)
{
    const size_t length = payload.size();
    std::vector<uint8_t> frame = kFrameHeaderSize + length <= FramePool::kMaxBlockSize ? pooledBlock()
                                                                                      : std::vector<uint8_t>();
    frame.resize(kFrameHeaderSize + length);
    FrameHeader h = header;
    h.length = static_cast<uint32_t>(kFrameHeaderSize + length);
    h.encode(frame.data());
    payload.copyTo(frame.data() + kFrameHeaderSize);
    return frame;
}

LinkReadBuffer::Result LinkReadBuffer::prepare()
{
    if (used_ < data_.size())
        return Result::Ok;
    const size_t next = data_.size() + kReadBufferStep;
    if (next > kMaxReadBuffer)
        return Result::BufferLimit;
    data_.resize(next);
    return Result::Ok;
}

LinkReadBuffer::Result LinkReadBuffer::process(const std::function<void(uint8_t*, uint32_t)>& onFrame)
{
    size_t pos = 0;
    Result result = Result::Ok;
    while (used_ - pos >= kFrameHeaderSize) {
        const uint32_t length = readLE32(data_.data() + pos);
        if (length < kFrameHeaderSize || length > kMaxFrameLength) {
            result = Result::BadLength;
            break;
        }
        if (used_ - pos < length)
            break;
        onFrame(data_.data() + pos, length);
        pos += length;
    }
    if (pos > 0) {
        std::memmove(data_.data(), data_.data() + pos, used_ - pos);
        used_ -= pos;
    }
    return result;
}

uint32_t parseHandshakeNumber(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    uint64_t value = 0;
    bool any = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        any = true;
        value = value * 10 + static_cast<uint64_t>(line[i] - '0');
        if (value > 0xFFFFFFFFull)
            return 0xFFFFFFFFu;
    }
    return any ? static_cast<uint32_t>(value) : 0;
}

std::string propertiesLine(int32_t sendWindow)
{
    StringMap map;
    map["send_window_size"] = std::to_string(sendWindow);
    return mapToEscapedString(map) + "\n";
}

int32_t parsePeerWindow(std::string_view line)
{
    StringMap map;
    escapedStringToMap(line, map);
    const auto it = map.find("send_window_size");
    if (it == map.end())
        return 0;
    const std::string& v = it->second;
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) {
        negative = v[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        value = value * 10 + (v[i] - '0');
        if (value > 0x7FFFFFFF)
            return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

WindowVerdict reconcileWindows(int32_t own, int32_t peer, std::string_view peerLine)
{
    WindowVerdict v;
    v.window = own;
    const auto inRange = [](int32_t w) { return w >= 1 && w <= kMaxSendWindow; };
    if (own == peer) {
        v.message = "Send windows agree, so no change made.";
    } else if (own == kDefaultSendWindow) {
        if (!inRange(peer)) {
            v.message = "The peer sent an invalid send window in its properties [" + std::string(peerLine) + "]";
            return v;
        }
        v.message = "Updating our send window to " + std::to_string(peer);
        v.window = peer;
        v.ok = true;
        return v;
    } else if (peer == kDefaultSendWindow) {
        v.message = "Other side has default send window size, so assuming it changed to match us.";
    } else {
        v.message = "Both send windows are not default values, so we don't know which is authoritative.";
        return v;
    }
    if (!inRange(own)) {
        v.message = "Our send window [" + std::to_string(own) + "] is invalid";
        return v;
    }
    v.ok = true;
    return v;
}

}  // namespace mrs
