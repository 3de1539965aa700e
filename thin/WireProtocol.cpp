/*
 * Holds the slower paths of the codec, which the inline methods in the header fall back to, and
 * the block handling. Reads turn a null cursor into the first byte, check it against the view and
 * return false on bad input, by which time the cursor may have moved. Writes take their room
 * through claim, which hands over to claimSlow when the block is full or the object is read-only.
 */
#include "thin/WireProtocol.h"

#include "logging/blog.h"

#include <cstdlib>
#include <cstring>

void WireProtocol::freeBlock()
{
    std::free(data_);
}

bool WireProtocol::failReadU8() const
{
    BLOG_PRINTF(BC_NONE, BL_ERROR, "Malformed protocol message: readU8\n");
    return false;
}

bool WireProtocol::readBool(Cursor& cursor, bool& out) const
{
    uint8_t b = 0;
    if (!readU8(cursor, b))
        return false;
    // Any nonzero byte counts as true.
    out = b != 0;
    return true;
}

// Starts again from the integer's first byte, because the fast path moves the cursor only on
// success. Each byte adds seven low bits, high group first: 0x81 0x00 gives (1 << 7) | 0 = 128. A
// fifth byte that still has its top bit set is refused.
bool WireProtocol::readVariableIntSlow(Cursor& cursor, uint32_t& out) const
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

// The view points into the codec's own bytes, so those must outlive it. A count of zero means
// everything that is left, which may be nothing.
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
    // An empty blob has to be answered here: passed on, its zero would make readBytes swallow all
    // the fields behind it.
    if (n == 0) {
        out = View{cursor, 0};
        return true;
    }
    return readBytes(cursor, n, out);
}

// Growth may move the block, so a pointer from an earlier claim is stale afterwards. length_
// changes only once the room exists.
uint8_t* WireProtocol::claimSlow(size_t n)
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
        // Doubles, or takes the exact need if that is larger: from 12 bytes, a need of 15 gives 24
        // and a need of 40 gives 40.
        size_t next = capacity_ * 2 > need ? capacity_ * 2 : need;
        if (capacity_ > SIZE_MAX / 2)
            next = need;
        uint8_t* block = nullptr;
        // The inline store is part of the object and cannot go to realloc, so the first growth
        // copies it out.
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
    // Remembered so that a failed body write also takes back the length prefix.
    size_t before = length_;
    if (!writeVariableInt(static_cast<uint32_t>(n)))
        return false;
    if (n != 0 && !writeBytes(bytes, n)) {
        length_ = before;
        return false;
    }
    return true;
}
