// One thin message and its wire framing: the header writer, the step parser
// and the whole-buffer parser.
#pragma once

#include "thin/ThinMessageTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ThinProtocolMessage {
public:
    enum State : uint32_t { Idle = 0, ExpectHeaderLength = 1, ExpectHeader = 2, ExpectPayload = 3, Complete = 4 };

    ThinProtocolMessage() = default;
    ThinProtocolMessage(uint32_t type, uint32_t requestId, uint32_t responseValue, std::string payload);

    void reset();

    uint32_t getType() const { return type; }
    uint32_t getRequestId() const { return requestId; }
    uint32_t getResponseValue() const { return responseValue; }
    const std::string& getPayload() const { return payload; }
    const std::string& getExtraHeader() const { return extraHeader; }
    bool isCompressible() const { return compressible; }
    void setCompressible(bool value) { compressible = value; }
    const char* getTypeName() const { return thinMessageTypeName(type); }
    uint32_t getState() const { return state; }

    // One parser step over exactly the bytes the previous step asked for.
    // Returns the count the next step needs, 0 when complete, -1 on error.
    long feed(const void* bytes, size_t count);
    // Reads the H header bytes after byte 0 into the fields; the payload
    // length, or -1 when they are malformed.
    long parseHeaderFields(const uint8_t* bytes, size_t count);

private:
    long parseHeaderFieldsChecked(const uint8_t* bytes, size_t count);

public:

    uint32_t state = Idle;
    uint32_t type = 0;
    uint32_t expectedLength = 0;
    uint32_t requestId = 0;
    uint32_t responseValue = 0;
    std::string extraHeader;
    std::string payload;
    bool compressible = true;
};

using ThinProtocolMessagePtr = std::shared_ptr<const ThinProtocolMessage>;

// The complete header, or an empty text when none can be written.
std::string writeThinMessageHeader(const ThinProtocolMessage& message);

// How a whole-buffer parse ended.
enum class ThinParseStatus {
    Complete,
    // The buffer holds the start of a message that may still be whole.
    NeedMore,
    // The bytes can never begin a valid message, however many follow.
    Invalid,
};

// Parses one message from the start of the buffer; returns the bytes it
// occupies, or 0 when the buffer does not begin with a whole valid message.
// `status`, when given, tells a short buffer from one that is malformed.
size_t parseThinMessage(const void* buffer, size_t length, ThinProtocolMessage& message,
                        ThinParseStatus* status = nullptr);
