#include "thin/WireProtocol.h"

#include "logging/blog.h"

#include <cstdlib>
#include <cstring>

WireProtocol::WireProtocol()
    : data_(inline_)
    , length_(0)
    , capacity_(kInlineSize)
{
}

WireProtocol::WireProtocol(const void* data, size_t length)
    : data_(const_cast<uint8_t*>(static_cast<const uint8_t*>(data)))
    , length_(length)
    , capacity_(SIZE_MAX)
{
    // An empty view may come with a null pointer; give the cursor a place.
    if (data_ == nullptr)
        data_ = inline_;
}

WireProtocol::~WireProtocol()
{
    if (!isReadOnly() && data_ != inline_)
        std::free(data_);
}

bool WireProtocol::readU8(Cursor& cursor, uint8_t& out) const
{
    normalise(cursor);
    if (!inside(cursor) || cursor == data_ + length_) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Malformed protocol message: readU8\n");
        return false;
    }
    out = *cursor++;
    return true;
}

bool WireProtocol::readBool(Cursor& cursor, bool& out) const
{
    uint8_t b = 0;
    if (!readU8(cursor, b))
        return false;
    out = b != 0;
    return true;
}

bool WireProtocol::readVariableInt(Cursor& cursor, uint32_t& out) const
{
    uint32_t acc = 0;
    for (int i = 0; i < 5; ++i) {
        uint8_t b = 0;
        if (!readU8(cursor, b))
            return false;
        acc = (acc << 7) | (b & 0x7Fu);
        if ((b & 0x80u) == 0) {
            out = acc;
            return true;
        }
    }
    BLOG_PRINTF(BC_NONE, BL_ERROR, "Malicious protocol message readVariableInt\n");
    return false;
}

size_t WireProtocol::remaining(Cursor& cursor) const
{
    normalise(cursor);
    if (!inside(cursor))
        return length_;
    return static_cast<size_t>(data_ + length_ - cursor);
}

bool WireProtocol::readBytes(Cursor& cursor, size_t n, View& out) const
{
    normalise(cursor);
    if (!inside(cursor))
        return false;
    size_t left = static_cast<size_t>(data_ + length_ - cursor);
    if (n == 0) {
        out = View{cursor, left};
        cursor += left;
        return true;
    }
    if (n > left) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Malformed protocol message: readBytes\n");
        return false;
    }
    out = View{cursor, n};
    cursor += n;
    return true;
}

bool WireProtocol::readBlob(Cursor& cursor, View& out) const
{
    uint32_t n = 0;
    if (!readVariableInt(cursor, n))
        return false;
    if (n == 0) {
        out = View{cursor, 0};
        return true;
    }
    return readBytes(cursor, n, out);
}

uint8_t* WireProtocol::claim(size_t n)
{
    if (isReadOnly()) {
        BLOG_PRINTF(BC_NONE, BL_FATAL, "Attempting to write into read-only WireProtocol\n");
        return nullptr;
    }
    if (length_ + n < length_) {
        BLOG_PRINTF(BC_NONE, BL_FATAL, "Overflow detected\n");
        return nullptr;
    }
    size_t need = length_ + n;
    if (need > capacity_) {
        size_t next = capacity_ * 2 > need ? capacity_ * 2 : need;
        if (capacity_ > SIZE_MAX / 2)
            next = need;
        uint8_t* block = nullptr;
        if (data_ == inline_) {
            block = static_cast<uint8_t*>(std::malloc(next));
            if (block != nullptr && length_ > 0)
                std::memcpy(block, inline_, length_);
        } else {
            block = static_cast<uint8_t*>(std::realloc(data_, next));
        }
        if (block == nullptr)
            return nullptr;
        data_ = block;
        capacity_ = next;
    }
    uint8_t* at = data_ + length_;
    length_ = need;
    return at;
}

bool WireProtocol::writeU8(uint8_t value)
{
    uint8_t* at = claim(1);
    if (at == nullptr)
        return false;
    *at = value;
    return true;
}

bool WireProtocol::writeVariableInt(uint32_t value)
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

bool WireProtocol::writeBytes(const void* bytes, size_t n)
{
    if (n == 0) {
        BLOG_PRINTF(BC_NONE, BL_FATAL, "Attempting to write invalid data\n");
        return false;
    }
    if (n > UINT32_MAX) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Overlong write detected\n");
        return false;
    }
    uint8_t* at = claim(n);
    if (at == nullptr)
        return false;
    std::memcpy(at, bytes, n);
    return true;
}

bool WireProtocol::writeBlob(const void* bytes, size_t n)
{
    if (n > UINT32_MAX) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Overlong write detected\n");
        return false;
    }
    size_t before = length_;
    if (!writeVariableInt(static_cast<uint32_t>(n)))
        return false;
    if (n != 0 && !writeBytes(bytes, n)) {
        length_ = before;
        return false;
    }
    return true;
}
