// 128-bit identifier in RFC 4122 byte order; compact text form is 32
// lower-case hex digits without dashes.
#pragma once

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

class CGuid {
public:
    // Byte orders of the byte constructor.
    enum : int { kRfcOrder = 0, kWindowsOrder = 1 };

    CGuid() = default;
    explicit CGuid(const boost::uuids::uuid& value)
        : value_(value)
    {
    }
    // order kWindowsOrder: the first three fields are little-endian.
    CGuid(const void* data, size_t length, int order);
    // "{...}" optional; 32 hex digits, dashed 8-4-4-4-12 or not at all.
    explicit CGuid(const std::string& text);

    std::string toString() const;
    std::string toStringWindowsOrder() const;
    // Cached on first call; give a shared GUID its text before sharing it.
    const std::string& asString() const;
    bool isNull() const { return value_.is_nil(); }
    const boost::uuids::uuid& value() const { return value_; }

    // Random version-4 GUID from /dev/urandom.
    static CGuid generate();

    friend bool operator==(const CGuid& a, const CGuid& b) { return a.value_ == b.value_; }
    friend bool operator!=(const CGuid& a, const CGuid& b) { return a.value_ != b.value_; }
    friend bool operator<(const CGuid& a, const CGuid& b) { return a.value_ < b.value_; }

private:
    boost::uuids::uuid value_{};
    mutable std::string text_;
};
