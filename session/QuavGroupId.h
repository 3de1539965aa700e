// Identifier of a group of items on the appliance: the text it came from and
// the kind and number parsed from it. Least form; the session team completes it.
#pragma once

#include <cstdint>
#include <string>

class QuavGroupId {
public:
    enum Kind { kNone = 0, kPrivate = 1, kShared = 2, kExternal = 3 };

    QuavGroupId() = default;
    // Never fails: an unknown text gives kind 0, number 0.
    explicit QuavGroupId(const std::string& text)
        : text_(text)
    {
        static const struct {
            const char* prefix;
            Kind kind;
        } kPrefixes[] = {{"private:", kPrivate}, {"shared:", kShared}, {"external:", kExternal}};
        for (const auto& p : kPrefixes) {
            const std::string prefix(p.prefix);
            if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size())
                continue;
            uint64_t n = 0;
            size_t i = prefix.size();
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && n <= 0xFFFFFFFFull; ++i)
                n = n * 10 + static_cast<uint64_t>(text[i] - '0');
            if (i == text.size() && n <= 0xFFFFFFFFull) {
                kind_ = p.kind;
                number_ = static_cast<uint32_t>(n);
            }
            break;
        }
    }

    const std::string& text() const { return text_; }
    Kind kind() const { return kind_; }
    uint32_t number() const { return number_; }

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
    uint32_t number_ = 0;
};
