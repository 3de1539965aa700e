// Typed call arguments for the translated-text formatters. A call hands its
// arguments over as a counted, typed list, so a directive can never read an
// argument that was not passed, or read one as the wrong type.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum class FormatArgKind : uint8_t { Int, UInt, Double, LongDouble, String, WString };

struct FormatArg {
    FormatArgKind kind = FormatArgKind::Int;
    int64_t i = 0;
    uint64_t u = 0;
    long double ld = 0;
    const char* s = nullptr;     // String: null prints "(null)"
    const wchar_t* ws = nullptr; // WString
    size_t len = 0;

    template <std::integral T>
    FormatArg(T v) // NOLINT: implicit by design
    {
        if constexpr (std::is_signed_v<T>) {
            kind = FormatArgKind::Int;
            i = static_cast<int64_t>(v);
            u = static_cast<uint64_t>(i);
        } else {
            kind = FormatArgKind::UInt;
            u = static_cast<uint64_t>(v);
            i = static_cast<int64_t>(u);
        }
    }
    FormatArg(float v) : kind(FormatArgKind::Double), ld(v) {}
    FormatArg(double v) : kind(FormatArgKind::Double), ld(v) {}
    FormatArg(long double v) : kind(FormatArgKind::LongDouble), ld(v) {}
    FormatArg(const char* v) : kind(FormatArgKind::String), s(v), len(v ? std::char_traits<char>::length(v) : 0) {}
    FormatArg(char* v) : FormatArg(static_cast<const char*>(v)) {}
    FormatArg(const std::string& v) : kind(FormatArgKind::String), s(v.data()), len(v.size()) {}
    FormatArg(std::string_view v) : kind(FormatArgKind::String), s(v.data() ? v.data() : ""), len(v.size()) {}
    FormatArg(const wchar_t* v)
        : kind(FormatArgKind::WString), ws(v), len(v ? std::char_traits<wchar_t>::length(v) : 0) {}
    FormatArg(wchar_t* v) : FormatArg(static_cast<const wchar_t*>(v)) {}
    FormatArg(const std::wstring& v) : kind(FormatArgKind::WString), ws(v.c_str()), len(v.size()) {}
    FormatArg(const void*) = delete; // pointers print nothing sensible
    FormatArg(std::nullptr_t) = delete;

    bool isInteger() const { return kind == FormatArgKind::Int || kind == FormatArgKind::UInt; }
    bool isFloating() const { return kind == FormatArgKind::Double || kind == FormatArgKind::LongDouble; }
};

using FormatArgs = std::span<const FormatArg>;

// The argument a directive of number k reads: argument k of the call, or
// nothing when the call passed fewer.
class ArgCursor {
public:
    ArgCursor(FormatArgs args, size_t index) : args_(args), index_(index) {}
    const FormatArg* next()
    {
        if (index_ >= args_.size())
            return nullptr;
        return &args_[index_++];
    }

private:
    FormatArgs args_;
    size_t index_;
};
