// The "msg:" frame: the four tag bytes, a signed 32-bit payload size in host
// byte order (little-endian here), then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace msgframe {

constexpr size_t kPrefixSize = 8;
constexpr char kTag[4] = {'m', 's', 'g', ':'};

void buildPrefix(int32_t size, char prefix[kPrefixSize]);

// Incremental reader for event-driven code: bytes go in as they arrive, whole
// payloads come out. After an error it stays in that state (the stream is
// out of step and should be closed).
class Decoder {
public:
    enum Status {
        NeedMore = 0,   // no complete frame yet
        Frame = 1,      // payload() holds one complete payload
        BadTag = -2,    // the stream does not start with "msg:"
        TooLarge = -1,  // negative size, or not below the limit
    };

    // Payloads must be shorter than maxMsgSize, as for readMsg.
    explicit Decoder(int maxMsgSize) : maxMsgSize_(maxMsgSize) {}

    // Consumes bytes up to the end of the next frame; `used` tells how many.
    // Call again with the rest after a Frame.
    Status feed(const char* data, size_t length, size_t& used);
    const std::string& payload() const { return payload_; }
    Status status() const { return status_; }
    void reset();

private:
    int maxMsgSize_;
    char prefix_[kPrefixSize] = {};
    size_t prefixHave_ = 0;
    int32_t size_ = -1;
    std::string payload_;
    Status status_ = NeedMore;
};

}  // namespace msgframe
