// Archives: a header (escaped prefix, "|", format byte "L" or "B") followed by
// values in delimited text or binary form.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace dato::ar {

class Archiver {
public:
    // Appends the header to `output` at once.
    Archiver(std::string& output, std::string_view prefix, bool delimited);

    bool isDelimited() const { return delimited_; }
    std::string& output() { return out_; }

    void writeByte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void writeRaw(std::string_view bytes) { out_.append(bytes); }
    void writeBinaryUInt8(uint8_t v) { writeVarint(v); }
    void writeBinaryInt32(int32_t v) { writeVarint(static_cast<uint32_t>(v)); }
    void writeBinaryUInt32(uint32_t v) { writeVarint(v); }
    void writeBinaryInt64(int64_t v) { writeVarint(static_cast<uint64_t>(v)); }
    void writeBinarySize(uint64_t v) { writeVarint(v); }
    void writeBinaryString(std::string_view s);

    void writeDelimitedByte(uint8_t v, char d) { writeDelimitedSize(v, d); }
    void writeDelimitedUInt8(uint8_t v, char d) { writeDelimitedSize(v, d); }
    void writeDelimitedInt32(int32_t v, char d) { writeDelimitedInt64(v, d); }
    void writeDelimitedUInt32(uint32_t v, char d) { writeDelimitedSize(v, d); }
    void writeDelimitedInt64(int64_t v, char d);
    void writeDelimitedSize(uint64_t v, char d);
    void writeDelimitedString(std::string_view s, char d);

    void writeVarint(uint64_t v);

private:
    std::string& out_;
    bool delimited_;
};

// Base-128 big-endian varint into `out`; returns the bytes used (1..10).
size_t encodeVarint(uint64_t v, uint8_t out[10]);

class Unarchiver {
public:
    // Reads the header; throws UnarchiveError when it cannot. The input must
    // outlive the reader.
    explicit Unarchiver(std::string_view input, size_t start = 0);
    explicit Unarchiver(const std::string& input, size_t start = 0)
        : Unarchiver(std::string_view(input), start)
    {
    }
    // The reader keeps a view: a temporary text would be gone before it is read.
    explicit Unarchiver(std::string&& input, size_t start = 0) = delete;

    bool isDelimited() const { return delimited_; }
    size_t position() const { return pos_; }
    const std::string& prefix() const { return prefix_; }
    std::string_view input() const { return in_; }
    size_t remaining() const { return in_.size() - pos_; }
    bool atEnd() const { return pos_ >= in_.size(); }

    bool readByte(uint8_t& b);
    uint8_t peekByte(uint8_t dflt) const { return pos_ < in_.size() ? static_cast<uint8_t>(in_[pos_]) : dflt; }
    // Moves past n bytes; false (nothing consumed) when fewer remain.
    bool skip(size_t n);

    bool readBinaryBool(bool& v);
    bool readBinaryUInt8(uint8_t& v);
    bool readBinaryInt32(int32_t& v);
    bool readBinaryUInt32(uint32_t& v);
    bool readBinaryInt64(int64_t& v);
    bool readBinarySize(uint64_t& v);
    bool readBinaryString(std::string& s);

    bool readDelimitedBool(bool& v, char d);
    bool readDelimitedUInt8(uint8_t& v, char d);
    bool readDelimitedInt32(int32_t& v, char d);
    bool readDelimitedUInt32(uint32_t& v, char d);
    bool readDelimitedInt64(int64_t& v, char d);
    bool readDelimitedSize(uint64_t& v, char d);
    bool readDelimitedString(std::string& s, char d);
    // Moves past one delimited field without keeping it.
    bool skipDelimitedField(char d);

    // A varint of at most `bits` significant bits; wider values fail.
    bool readVarint(uint64_t& v, unsigned bits);

    // Map from class id to attribute ids, in either form (Unarchive errors thrown).
    void readAttributeIdMap(std::map<uint32_t, std::vector<uint32_t>>& map);

private:
    bool readDelimitedNumber(int64_t lo, uint64_t hi, bool negativeAllowed, int64_t& sv, uint64_t& uv, char d);

    std::string_view in_;
    std::string prefix_;
    bool delimited_ = false;
    size_t pos_ = 0;
};

class UnarchiveError : public std::runtime_error {
public:
    UnarchiveError(const Unarchiver& reader, const std::string& reason);
    UnarchiveError(const Unarchiver& reader, const std::string& reason, const std::type_info& type);
    // For a reader that could not be built: the raw input and position.
    UnarchiveError(std::string_view input, size_t position, const std::string& reason,
                   const std::type_info* type = nullptr);

    static std::string compose(std::string_view input, size_t position, const std::string& reason,
                               const std::type_info* type);
};

} // namespace dato::ar

// Standard base64 (RFC 4648, "=" padding).
std::string base64Encode(std::string_view data);
// Appends the decoded bytes to `out` (emptied first when `clear`); false,
// with `out` as it was, for a text that is empty, not a multiple of four long,
// badly padded or holding a character outside the alphabet.
bool base64Decode(std::string_view text, std::string& out, bool clear = true);

namespace dato::ar {
// The archive text behind a stored text: the text itself, or the decoded rest
// after a leading "6". Throws UnarchiveError for a bad base64 form.
std::string storedArchiveText(std::string_view stored);
// The stored form of an archive: "6" and its base64 encoding.
std::string toStoredBase64(std::string_view archive);
} // namespace dato::ar
