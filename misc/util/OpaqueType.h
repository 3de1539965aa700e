// Typed identifiers: a value of T under a type of its own, optionally unset.
#pragma once

#include <cctype>
#include <climits>
#include <limits>
#include <string>
#include <type_traits>

// An identifier that may be unset. The unset identifier equals only another
// unset one and orders before every set one (a set 0 or "" included).
template <typename T, typename Tag>
class OpaqueType {
public:
    OpaqueType() = default;
    OpaqueType(const T& value) // NOLINT: built from a bare value on purpose
        : null_(false)
        , value_(value)
    {
    }
    OpaqueType(const OpaqueType&) = default;
    OpaqueType& operator=(const OpaqueType&) = default;
    virtual ~OpaqueType() = default;

    bool isNull() const { return null_; }
    const T& value() const { return value_; }

    std::string toString() const
    {
        if (null_)
            return std::string();
        if constexpr (std::is_same_v<T, std::string>)
            return value_;
        else
            return std::to_string(value_);
    }

    // Reads a message value the way an input stream reads an int: leading
    // white space skipped, optional sign and digits taken, the rest ignored;
    // no number gives 0, out of range gives the nearest limit; empty gives unset.
    static OpaqueType fromString(const std::string& text)
        requires std::is_integral_v<T>
    {
        if (text.empty())
            return OpaqueType();
        size_t i = 0;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        using Wide = __int128;
        constexpr Wide hi = static_cast<Wide>(std::numeric_limits<T>::max());
        constexpr Wide lo = static_cast<Wide>(std::numeric_limits<T>::min());
        constexpr Wide cap = static_cast<Wide>(1) << 66; // beyond every limit
        Wide v = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (v < cap)
                v = v * 10 + (text[i] - '0');
        }
        if (negative)
            v = -v;
        if (v > hi)
            v = hi;
        if (v < lo)
            v = lo;
        return OpaqueType(static_cast<T>(v));
    }

    friend bool operator==(const OpaqueType& a, const OpaqueType& b)
    {
        if (a.null_)
            return b.null_;
        if (b.null_)
            return false;
        return a.value_ == b.value_;
    }
    friend bool operator!=(const OpaqueType& a, const OpaqueType& b) { return !(a == b); }
    friend bool operator<(const OpaqueType& a, const OpaqueType& b)
    {
        if (a.null_)
            return !b.null_;
        if (b.null_)
            return false;
        return a.value_ < b.value_;
    }
    friend bool operator<=(const OpaqueType& a, const OpaqueType& b)
    {
        if (b.null_)
            return a.null_;
        if (a.null_)
            return true;
        return a.value_ <= b.value_;
    }
    friend bool operator>(const OpaqueType& a, const OpaqueType& b) { return b < a; }
    friend bool operator>=(const OpaqueType& a, const OpaqueType& b) { return b <= a; }

private:
    bool null_ = true;
    T value_{};
};

// A plain value of T under a type of its own; no unset state, no overhead.
template <typename T, typename Tag>
class DistinctType {
public:
    constexpr DistinctType() = default;
    constexpr DistinctType(const T& value) // NOLINT: built from a bare value on purpose
        : value_(value)
    {
    }

    constexpr const T& value() const { return value_; }

    friend constexpr bool operator==(const DistinctType& a, const DistinctType& b) { return a.value_ == b.value_; }
    friend constexpr bool operator!=(const DistinctType& a, const DistinctType& b) { return a.value_ != b.value_; }
    friend constexpr bool operator<(const DistinctType& a, const DistinctType& b) { return a.value_ < b.value_; }
    friend constexpr bool operator<=(const DistinctType& a, const DistinctType& b) { return a.value_ <= b.value_; }
    friend constexpr bool operator>(const DistinctType& a, const DistinctType& b) { return a.value_ > b.value_; }
    friend constexpr bool operator>=(const DistinctType& a, const DistinctType& b) { return a.value_ >= b.value_; }

private:
    T value_{};
};

namespace clocks {
// Marks values in seconds.
struct secTag;
} // namespace clocks

// Tags of the identifiers the program uses (defined where they are used, if at all).
struct ClientIdTag;
struct SessionNumberTag;
struct PinnedInstallIdTag;
struct ConferenceKeyTag;
struct ConferenceTypeTag;
