// The thin protocol's byte codec: a read view over someone else's bytes, or
// a growable write buffer with a small inline store. Reads never throw and
// never copy; each takes a cursor that the caller holds, so one view can be
// walked by several cursors at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class WireProtocol {
public:
    // Position inside a read view; null stands for the first byte.
    using Cursor = const uint8_t*;

    // Non-owning byte run handed out by reads.
    struct View {
        const uint8_t* data = nullptr;
        size_t size = 0;
        std::string toString() const { return std::string(reinterpret_cast<const char*>(data), size); }
        std::string_view toStringView() const { return {reinterpret_cast<const char*>(data), size}; }
    };

    static constexpr size_t kInlineSize = 12;

    WireProtocol();
    WireProtocol(const void* data, size_t length);
    WireProtocol(const WireProtocol&) = delete;
    WireProtocol& operator=(const WireProtocol&) = delete;
    virtual ~WireProtocol();

    bool readU8(Cursor& cursor, uint8_t& out) const;
    bool readBool(Cursor& cursor, bool& out) const;
    bool readVariableInt(Cursor& cursor, uint32_t& out) const;
    size_t remaining(Cursor& cursor) const;
    bool readBytes(Cursor& cursor, size_t n, View& out) const;
    bool readBlob(Cursor& cursor, View& out) const;

    bool writeU8(uint8_t value);
    bool writeVariableInt(uint32_t value);
    bool writeBytes(const void* bytes, size_t n);
    bool writeBlob(const void* bytes, size_t n);
    bool writeBlob(std::string_view run) { return writeBlob(run.data(), run.size()); }

    const uint8_t* data() const { return data_; }
    size_t length() const { return length_; }
    size_t capacity() const { return capacity_; }
    bool isReadOnly() const { return capacity_ == SIZE_MAX; }
    bool usesInlineStorage() const { return data_ == inline_; }
    std::string toString() const { return std::string(reinterpret_cast<const char*>(data_), length_); }

    // Room for n more bytes at the end; null on failure (logged).
    uint8_t* claim(size_t n);

private:
    bool inside(Cursor cursor) const { return cursor >= data_ && cursor <= data_ + length_; }
    void normalise(Cursor& cursor) const
    {
        if (cursor == nullptr)
            cursor = data_;
    }

    uint8_t* data_;
    size_t length_;
    size_t capacity_;
    uint8_t inline_[kInlineSize];
};

// Bytes a value takes as a variable-length integer (1 to 5).
inline size_t thinVarintSize(uint32_t v)
{
    return v < (1u << 7) ? 1 : v < (1u << 14) ? 2 : v < (1u << 21) ? 3 : v < (1u << 28) ? 4 : 5;
}
