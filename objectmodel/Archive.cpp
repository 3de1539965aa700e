#include "objectmodel/Archive.h"

#include "objectmodel/MetaClass.h"

#include <cstring>

namespace dato::ar {

namespace {

size_t appendDecimal(char* buf, uint64_t v)
{
    char tmp[20];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i)
        buf[i] = tmp[n - 1 - i];
    return n;
}

void appendEscapedField(std::string& out, std::string_view s, char d)
{
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == d || s[i] == '\\') {
            out.append(s.data() + start, i - start);
            out.push_back('\\');
            start = i;
        }
    }
    out.append(s.data() + start, s.size() - start);
    out.push_back(d);
}

} // namespace

size_t encodeVarint(uint64_t v, uint8_t out[10])
{
    uint8_t scratch[10];
    size_t i = 10;
    scratch[--i] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    while (v != 0) {
        scratch[--i] = static_cast<uint8_t>(0x80 | (v & 0x7F));
        v >>= 7;
    }
    std::memcpy(out, scratch + i, 10 - i);
    return 10 - i;
}

Archiver::Archiver(std::string& output, std::string_view prefix, bool delimited)
    : out_(output)
    , delimited_(delimited)
{
    appendEscapedField(out_, prefix, '|');
    out_.push_back(delimited ? 'L' : 'B');
}

void Archiver::writeVarint(uint64_t v)
{
    if (v < 0x80) {
        out_.push_back(static_cast<char>(v));
        return;
    }
    const size_t n = (64 - static_cast<size_t>(__builtin_clzll(v)) + 6) / 7;
    const size_t at = out_.size();
    out_.resize(at + n);
    char* p = &out_[at];
    p[n - 1] = static_cast<char>(v & 0x7F);
    v >>= 7;
    for (size_t i = n - 1; i-- > 0;) {
        p[i] = static_cast<char>(0x80 | (v & 0x7F));
        v >>= 7;
    }
}

void Archiver::writeBinaryString(std::string_view s)
{
    writeVarint(s.size());
    out_.append(s);
}

void Archiver::writeDelimitedInt64(int64_t v, char d)
{
    char buf[24];
    size_t n = 0;
    uint64_t mag = static_cast<uint64_t>(v);
    if (v < 0) {
        buf[n++] = '-';
        mag = ~mag + 1;
    }
    n += appendDecimal(buf + n, mag);
    buf[n++] = d;
    out_.append(buf, n);
}

void Archiver::writeDelimitedSize(uint64_t v, char d)
{
    char buf[24];
    size_t n = appendDecimal(buf, v);
    buf[n++] = d;
    out_.append(buf, n);
}

void Archiver::writeDelimitedString(std::string_view s, char d) { appendEscapedField(out_, s, d); }

Unarchiver::Unarchiver(std::string_view input, size_t start)
    : in_(input)
    , pos_(start > input.size() ? input.size() : start)
{
    if (!readDelimitedString(prefix_, '|'))
        throw UnarchiveError(*this, "failed to parse prefix");
    uint8_t format = 0;
    if (!readByte(format))
        throw UnarchiveError(*this, "failed to read archive format");
    if (format == 'B')
        delimited_ = false;
    else if (format == 'L')
        delimited_ = true;
    else
        throw UnarchiveError(*this, std::string("invalid log format: ") + static_cast<char>(format));
}

bool Unarchiver::readByte(uint8_t& b)
{
    if (pos_ >= in_.size()) {
        b = 0;
        return false;
    }
    b = static_cast<uint8_t>(in_[pos_++]);
    return true;
}

bool Unarchiver::skip(size_t n)
{
    if (n > remaining())
        return false;
    pos_ += n;
    return true;
}

bool Unarchiver::readVarint(uint64_t& v, unsigned bits)
{
    const uint8_t* data = reinterpret_cast<const uint8_t*>(in_.data());
    const size_t size = in_.size();
    size_t p = pos_;
    if (p < size && data[p] < 0x80) {
        v = data[p];
        pos_ = p + 1;
        return true;
    }
    uint64_t acc = 0;
    for (size_t count = 0; count < 10; ++count) {
        if (p >= size)
            return false;
        uint8_t b = data[p++];
        // The next group must not push bits out of the target's width.
        if ((acc >> (bits - 7)) != 0)
            return false;
        acc = (acc << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) {
            if (bits < 64 && (acc >> bits) != 0)
                return false;
            v = acc;
            pos_ = p;
            return true;
        }
    }
    return false;
}

bool Unarchiver::readBinaryBool(bool& v)
{
    uint8_t b;
    if (!readByte(b))
        return false;
    v = b == 1;
    return true;
}

bool Unarchiver::readBinaryUInt8(uint8_t& v)
{
    uint64_t x;
    if (!readVarint(x, 8))
        return false;
    v = static_cast<uint8_t>(x);
    return true;
}

bool Unarchiver::readBinaryInt32(int32_t& v)
{
    uint64_t x;
    if (!readVarint(x, 32))
        return false;
    v = static_cast<int32_t>(static_cast<uint32_t>(x));
    return true;
}

bool Unarchiver::readBinaryUInt32(uint32_t& v)
{
    uint64_t x;
    if (!readVarint(x, 32))
        return false;
    v = static_cast<uint32_t>(x);
    return true;
}

bool Unarchiver::readBinaryInt64(int64_t& v)
{
    uint64_t x;
    if (!readVarint(x, 64))
        return false;
    v = static_cast<int64_t>(x);
    return true;
}

bool Unarchiver::readBinarySize(uint64_t& v) { return readVarint(v, 64); }

bool Unarchiver::readBinaryString(std::string& s)
{
    uint64_t len;
    if (!readVarint(len, 64))
        return false;
    if (len > remaining())
        return false; // position stays after the length
    s.assign(in_.data() + pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return true;
}

bool Unarchiver::readDelimitedString(std::string& s, char d)
{
    s.clear();
    if (pos_ >= in_.size())
        return false;
    // Measure first, then copy once.
    size_t p = pos_;
    size_t len = 0;
    for (;;) {
        if (p >= in_.size())
            return false;
        char c = in_[p];
        if (c == '\\') {
            if (p + 1 >= in_.size())
                return false;
            p += 2;
            ++len;
        } else if (c == d) {
            break;
        } else {
            ++p;
            ++len;
        }
    }
    s.reserve(len);
    size_t q = pos_;
    size_t start = q;
    while (q < p) {
        if (in_[q] == '\\') {
            s.append(in_.data() + start, q - start);
            s.push_back(in_[q + 1]);
            q += 2;
            start = q;
        } else {
            ++q;
        }
    }
    s.append(in_.data() + start, p - start);
    pos_ = p + 1;
    return true;
}

bool Unarchiver::skipDelimitedField(char d)
{
    size_t p = pos_;
    while (p < in_.size()) {
        char c = in_[p];
        if (c == '\\') {
            if (p + 1 >= in_.size())
                return false;
            p += 2;
        } else if (c == d) {
            pos_ = p + 1;
            return true;
        } else {
            ++p;
        }
    }
    return false;
}

// The field is read as a delimited text (escapes undone) and converted the
// way formatted input converts decimal text: leading blanks skipped, an
// optional sign, digits up to the first other byte. A field without a number
// reads as 0; only a number outside the type's range fails, with the
// position unchanged.
bool Unarchiver::readDelimitedNumber(int64_t lo, uint64_t hi, bool negativeAllowed, int64_t& sv, uint64_t& uv,
                                     char d)
{
    enum class Phase { Blanks, Sign, Digits, Rest } phase = Phase::Blanks;
    size_t p = pos_;
    bool negative = false;
    uint64_t mag = 0;
    bool overflow = false;
    for (;;) {
        if (p >= in_.size())
            return false;
        char c = in_[p];
        if (c == '\\') {
            if (p + 1 >= in_.size())
                return false;
            c = in_[p + 1];
            p += 2;
        } else if (c == d) {
            break;
        } else {
            ++p;
        }
        if (phase == Phase::Blanks && (c == ' ' || (c >= '\t' && c <= '\r')))
            continue;
        if (phase == Phase::Blanks && (c == '+' || c == '-')) {
            negative = c == '-';
            phase = Phase::Sign;
            continue;
        }
        if (phase != Phase::Rest && c >= '0' && c <= '9') {
            const unsigned digit = static_cast<unsigned>(c - '0');
            if (mag > (UINT64_MAX - digit) / 10)
                overflow = true;
            else
                mag = mag * 10 + digit;
            phase = Phase::Digits;
            continue;
        }
        phase = Phase::Rest;
    }
    if (overflow)
        return false;
    if (negative && mag != 0) {
        if (!negativeAllowed)
            return false;
        uint64_t limit = static_cast<uint64_t>(-(lo + 1)) + 1;
        if (mag > limit)
            return false;
        sv = static_cast<int64_t>(~(mag - 1));
        uv = 0;
    } else {
        if (mag > hi)
            return false;
        sv = static_cast<int64_t>(mag);
        uv = mag;
    }
    pos_ = p + 1;
    return true;
}

bool Unarchiver::readDelimitedBool(bool& v, char d)
{
    int32_t x;
    if (!readDelimitedInt32(x, d))
        return false;
    v = x != 0;
    return true;
}

bool Unarchiver::readDelimitedUInt8(uint8_t& v, char d)
{
    int64_t s;
    uint64_t u;
    if (!readDelimitedNumber(0, 255, false, s, u, d))
        return false;
    v = static_cast<uint8_t>(u);
    return true;
}

bool Unarchiver::readDelimitedInt32(int32_t& v, char d)
{
    int64_t s;
    uint64_t u;
    if (!readDelimitedNumber(INT32_MIN, INT32_MAX, true, s, u, d))
        return false;
    v = static_cast<int32_t>(s);
    return true;
}

bool Unarchiver::readDelimitedUInt32(uint32_t& v, char d)
{
    int64_t s;
    uint64_t u;
    if (!readDelimitedNumber(0, UINT32_MAX, false, s, u, d))
        return false;
    v = static_cast<uint32_t>(u);
    return true;
}

bool Unarchiver::readDelimitedInt64(int64_t& v, char d)
{
    int64_t s;
    uint64_t u;
    if (!readDelimitedNumber(INT64_MIN, static_cast<uint64_t>(INT64_MAX), true, s, u, d))
        return false;
    v = s;
    return true;
}

bool Unarchiver::readDelimitedSize(uint64_t& v, char d)
{
    int64_t s;
    uint64_t u;
    if (!readDelimitedNumber(0, UINT64_MAX, false, s, u, d))
        return false;
    v = u;
    return true;
}

void Unarchiver::readAttributeIdMap(std::map<uint32_t, std::vector<uint32_t>>& map)
{
    map.clear();
    uint8_t skipByte;
    const char* numberError = delimited_ ? "failed to read delimited value" : "failed to read binary value";
    auto readCount = [&](uint64_t& n) {
        bool ok = delimited_ ? readDelimitedSize(n, '|') : readBinarySize(n);
        if (!ok)
            throw UnarchiveError(*this, numberError, typeid(unsigned long));
    };
    auto readId = [&](uint32_t& id) {
        bool ok = delimited_ ? readDelimitedUInt32(id, '|') : readBinaryUInt32(id);
        if (!ok)
            throw UnarchiveError(*this, numberError, typeid(unsigned int));
    };
    if (delimited_)
        readByte(skipByte);
    uint64_t entries;
    readCount(entries);
    for (uint64_t e = 0; e < entries; ++e) {
        if (delimited_)
            readByte(skipByte);
        uint32_t classId;
        readId(classId);
        if (delimited_) {
            readByte(skipByte);
            readByte(skipByte);
        }
        uint64_t count;
        readCount(count);
        std::vector<uint32_t> ids;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t id;
            readId(id); // ends a count larger than the input
            ids.push_back(id);
        }
        if (delimited_) {
            readByte(skipByte);
            readByte(skipByte);
        }
        map.emplace(classId, std::move(ids)); // a repeated class id keeps the first
    }
    if (delimited_)
        readByte(skipByte);
}

UnarchiveError::UnarchiveError(const Unarchiver& reader, const std::string& reason)
    : std::runtime_error(compose(reader.input(), reader.position(), reason, nullptr))
{
}

UnarchiveError::UnarchiveError(const Unarchiver& reader, const std::string& reason, const std::type_info& type)
    : std::runtime_error(compose(reader.input(), reader.position(), reason, &type))
{
}

UnarchiveError::UnarchiveError(std::string_view input, size_t position, const std::string& reason,
                               const std::type_info* type)
    : std::runtime_error(compose(input, position, reason, type))
{
}

std::string UnarchiveError::compose(std::string_view in, size_t p, const std::string& reason,
                                    const std::type_info* type)
{
    const size_t l = in.size();
    std::string t = "error unarchiving -- ";
    t += reason;
    t += " [near position ";
    t += std::to_string(p);
    t += ' ';
    if (p == 0 || p >= l) {
        t += "which is out of range: >= ";
        t += std::to_string(l);
        t += ']';
        return t;
    }
    t += '\'';
    if (p > 20) {
        t += "...";
        t.append(in.data() + p - 20, 20);
    } else {
        t.append(in.data(), p);
    }
    t += '>';
    t += in[p];
    t += '<';
    if (p + 21 < l) {
        t.append(in.data() + p + 1, 20);
        t += "...";
    } else {
        t.append(in.data() + p + 1, l - p - 1);
    }
    t += '\'';
    if (type) {
        t += "  type: ";
        t += dato::mo::prettyTypeName(type->name());
    }
    t += ']';
    return t;
}

std::string storedArchiveText(std::string_view stored)
{
    if (stored.empty() || stored[0] != '6')
        return std::string(stored);
    std::string out;
    if (!base64Decode(stored.substr(1), out, true))
        throw UnarchiveError(stored, 0, "invalid base64 archive text");
    return out;
}

std::string toStoredBase64(std::string_view archive)
{
    std::string out(1, '6');
    out += base64Encode(archive);
    return out;
}

} // namespace dato::ar

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

std::string base64Encode(std::string_view data)
{
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8)
            | static_cast<uint8_t>(data[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t rest = data.size() - i;
    if (rest) {
        uint32_t v = static_cast<uint8_t>(data[i]) << 16;
        if (rest == 2)
            v |= static_cast<uint8_t>(data[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

bool base64Decode(std::string_view text, std::string& out, bool clear)
{
    if (clear)
        out.clear();
    if (text.empty() || text.size() % 4 != 0)
        return false;
    size_t pad = 0;
    if (text.back() == '=')
        ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        ++pad;
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (last && c == '=' && static_cast<size_t>(k) >= 4 - pad) {
                v[k] = 0;
                continue;
            }
            v[k] = b64Value(c);
            if (v[k] < 0)
                return false;
        }
        uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12)
            | (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        size_t n = last ? 3 - pad : 3;
        // Bits the padding drops must be zero in a canonical encoding.
        if (last && pad == 1 && (w & 0xFF) != 0)
            return false;
        if (last && pad == 2 && (w & 0xFFFF) != 0)
            return false;
        decoded.push_back(static_cast<char>((w >> 16) & 0xFF));
        if (n > 1)
            decoded.push_back(static_cast<char>((w >> 8) & 0xFF));
        if (n > 2)
            decoded.push_back(static_cast<char>(w & 0xFF));
    }
    out += decoded;
    return true;
}
