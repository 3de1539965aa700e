// The quav group a machine belongs to: the text it came from, kept as it
// is, and the kind and number read from it for comparisons.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

class QuavGroupId {
public:
    enum Kind : int32_t { kNone = 0, kPrivate = 1, kShared = 2, kExternal = 3 };

    QuavGroupId() = default;
    // Never fails: a text without a known prefix gives kind none, number 0.
    explicit QuavGroupId(const std::string& text)
        : text_(text)
    {
        if (!text.empty())
            parse(text, kind_, number_);
    }
    virtual ~QuavGroupId() = default;
    QuavGroupId(const QuavGroupId&) = default;
    QuavGroupId& operator=(const QuavGroupId&) = default;

    // True when a prefix was recognised; the number is what strtol reads
    // after it (blanks and a sign allowed, no digits give 0), kept to 32 bits.
    static bool parse(const std::string& text, Kind& kind, int32_t& number)
    {
        static const struct {
            const std::string prefix;
            Kind kind;
        } kPrefixes[] = {{"quav_group:private:", kPrivate},
                         {"quav_group:shared:", kShared},
                         {"quav_group:external:", kExternal}};
        for (const auto& p : kPrefixes) {
            if (text.size() > p.prefix.size() && text.compare(0, p.prefix.size(), p.prefix) == 0) {
                kind = p.kind;
                const int saved = errno;
                const long long value = std::strtoll(text.c_str() + p.prefix.size(), nullptr, 10);
                errno = saved;
                number = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
                return true;
            }
        }
        kind = kNone;
        number = 0;
        return false;
    }

    const std::string& text() const { return text_; }
    Kind kind() const { return kind_; }
    int32_t number() const { return number_; }

    friend bool operator==(const QuavGroupId& a, const QuavGroupId& b)
    {
        return a.kind_ == b.kind_ && a.number_ == b.number_;
    }
    friend bool operator!=(const QuavGroupId& a, const QuavGroupId& b) { return !(a == b); }
    friend bool operator<(const QuavGroupId& a, const QuavGroupId& b)
    {
        return a.kind_ != b.kind_ ? a.kind_ < b.kind_ : a.number_ < b.number_;
    }

private:
    std::string text_;
    Kind kind_ = kNone;
    int32_t number_ = 0;
};
