// The thin protocol's byte codec: a read view over someone else's bytes, or
// a growable write buffer with a small inline store. Reads never throw and
// never copy; each takes a cursor that the caller holds, so one view can be
// walked by several cursors at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bytes a value takes as a variable-length integer (1 to 5).
inline size_t thinVarintSize(uint32_t v)
{
    return v < (1u << 7) ? 1 : v < (1u << 14) ? 2 : v < (1u << 21) ? 3 : v < (1u << 28) ? 4 : 5;
}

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

    WireProtocol()
        : data_(inline_)
        , length_(0)
        , capacity_(kInlineSize)
    {
    }
    WireProtocol(const void* data, size_t length)
        : data_(const_cast<uint8_t*>(static_cast<const uint8_t*>(data)))
        , length_(length)
        , capacity_(SIZE_MAX)
    {
        // An empty view may come with a null pointer; give the cursor a place.
        if (data_ == nullptr)
            data_ = inline_;
    }
    WireProtocol(const WireProtocol&) = delete;
    WireProtocol& operator=(const WireProtocol&) = delete;
    virtual ~WireProtocol()
    {
        if (!isReadOnly() && data_ != inline_)
            freeBlock();
    }

    bool readU8(Cursor& cursor, uint8_t& out) const
    {
        normalise(cursor);
        if (cursor >= data_ && cursor < data_ + length_) {
            out = *cursor++;
            return true;
        }
        return failReadU8();
    }
    bool readBool(Cursor& cursor, bool& out) const;
    bool readVariableInt(Cursor& cursor, uint32_t& out) const
    {
        normalise(cursor);
        // Fast path: the integer ends inside the view within five bytes.
        if (cursor >= data_ && cursor < data_ + length_) {
            size_t left = static_cast<size_t>(data_ + length_ - cursor);
            size_t limit = left < 5 ? left : 5;
            uint32_t acc = 0;
            for (size_t i = 0; i < limit; ++i) {
                uint8_t b = cursor[i];
                acc = (acc << 7) | (b & 0x7Fu);
                if ((b & 0x80u) == 0) {
                    cursor += i + 1;
                    out = acc;
                    return true;
                }
            }
        }
        return readVariableIntSlow(cursor, out);
    }
    size_t remaining(Cursor& cursor) const;
    bool readBytes(Cursor& cursor, size_t n, View& out) const;
    bool readBlob(Cursor& cursor, View& out) const;

    bool writeU8(uint8_t value)
    {
        uint8_t* at = claim(1);
        if (at == nullptr)
            return false;
        *at = value;
        return true;
    }
    bool writeVariableInt(uint32_t value)
    {
        size_t n = thinVarintSize(value);
        uint8_t* at = claim(n);
        if (at == nullptr)
            return false;
        for (size_t i = 0; i < n; ++i) {
            unsigned shift = static_cast<unsigned>(7 * (n - 1 - i));
            uint8_t b = static_cast<uint8_t>((value >> shift) & 0x7Fu);
            at[i] = i + 1 < n ? static_cast<uint8_t>(b | 0x80u) : b;
        }
        return true;
    }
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
    uint8_t* claim(size_t n)
    {
        if (n <= capacity_ - length_ && capacity_ != SIZE_MAX) {
            uint8_t* at = data_ + length_;
            length_ += n;
            return at;
        }
        return claimSlow(n);
    }

private:
    uint8_t* claimSlow(size_t n);
    void freeBlock();
    bool failReadU8() const;
    bool readVariableIntSlow(Cursor& cursor, uint32_t& out) const;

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

