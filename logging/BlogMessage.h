// One log message on its way to the outlets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct BlogMessage {
    // Formatting buffers keep this many bytes in front of the text, so the
    // prefix can be written in front of it afterwards without moving it.
    static constexpr int32_t kTextStart = 256;
    static constexpr int32_t kBufferSize = 4096;
    static constexpr int kFieldCount = 12;

    char* data = nullptr;
    std::shared_ptr<char[]> owner; // empty for a caller's stack buffer
    int32_t size = 0;
    int32_t prefixLength = 0;
    int32_t textLength = 0;
    // Where the text starts in data: kTextStart in formatting buffers, the
    // prefix length in queued copies, which hold only the line itself.
    int32_t textStart = kTextStart;
    bool onStack = true;
    int32_t fieldOffsets[kFieldCount] = {};
    bool isTrace = false;

    BlogMessage(void* stackBuffer, int32_t bufferSize)
        : data(static_cast<char*>(stackBuffer)), size(bufferSize) {}

    // The copy the writer thread keeps: exactly the line's bytes on the heap,
    // so a blocked outlet holds no more memory than the lines themselves.
    static BlogMessage copyForQueue(const BlogMessage& message);

    char* text() const { return data + textStart; }
    const char* line() const { return data + textStart - prefixLength; }
    size_t lineLength() const { return static_cast<size_t>(prefixLength) + static_cast<size_t>(textLength); }
    // Bytes available for text from text() to the end of the buffer.
    int32_t textRoom() const { return size - textStart; }

private:
    BlogMessage() = default;
};
