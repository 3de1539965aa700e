// Named format specifiers: the objects behind named directives ("%date1")
// and "#" constants ("#APPLIANCE").
#pragma once

#include "localisation/FormatArg.h"

#include <cstdint>
#include <locale>
#include <memory>
#include <string>
#include <vector>

// Supplies a time offset for a given time; the system installs none.
class TimeOffsetProvider {
public:
    virtual ~TimeOffsetProvider() = default;
    virtual int64_t offsetFor(int64_t time) const = 0;
};

struct TimeOffsetHook {
    int64_t defaultOffset = 0;
    std::shared_ptr<const TimeOffsetProvider> provider;

    int64_t offsetFor(int64_t time) const
    {
        if (provider && time != 0) {
            if (int64_t o = provider->offsetFor(time); o != 0)
                return o;
        }
        return defaultOffset;
    }
};

// The hook of runs that belong to no thread's configuration.
const TimeOffsetHook& defaultTimeOffsetHook();

class AFormatSpecifier;
using SpecifierList = std::vector<std::shared_ptr<AFormatSpecifier>>;

// What a named directive reads from the call: used to compare the
// directives of a translated text with those of its source.
enum class SpecifierKind : uint8_t { Constant, Time, Interval };

class AFormatSpecifier {
public:
    AFormatSpecifier(std::string name, std::string pattern) : name_(std::move(name)), pattern_(std::move(pattern)) {}
    virtual ~AFormatSpecifier() = default;

    // Reads what it needs from `args` (false when the argument is missing or
    // of the wrong kind; `out` is then left alone).
    virtual bool formatArgument(const TimeOffsetHook& hook, ArgCursor& args, std::string& out) const = 0;
    virtual bool formatDefault(const TimeOffsetHook& hook, std::string& out) const = 0;
    virtual bool formatWithSpecifiers(const TimeOffsetHook& hook, std::string& out, const SpecifierList&) const
    {
        return formatDefault(hook, out);
    }
    // Transport text of the argument; false when it is missing or of the wrong kind.
    virtual bool argumentToText(ArgCursor& args, std::string& out) const = 0;
    virtual bool formatText(const TimeOffsetHook& hook, const std::string& text, std::string& out) const = 0;
    virtual bool matchesName(const std::string& name) const { return name == name_; }

    virtual SpecifierKind kind() const = 0;
    // A copy bound to `locale` (time kinds keep the pointer, others ignore it).
    virtual std::shared_ptr<AFormatSpecifier> clone(const std::locale* locale) const = 0;

    const std::string& name() const { return name_; }
    const std::string& pattern() const { return pattern_; }
    // Only while a list is being built, before any reader can see it.
    void setName(std::string name) { name_ = std::move(name); }
    void setPattern(std::string pattern) { pattern_ = std::move(pattern); }

private:
    std::string name_;
    std::string pattern_;
};
