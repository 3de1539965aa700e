// The concrete specifiers (constants, times, intervals), the built-in set and
// the factory for specifier records of translation files.
#pragma once

#include "localisation/FormatterBase.h"

#include <array>
#include <locale>
#include <map>
#include <string>
#include <vector>

class CConstantFormatSpecifier : public AFormatSpecifier {
public:
    CConstantFormatSpecifier(std::string name, std::string value, const std::locale& locale);

    bool formatArgument(const TimeOffsetHook& hook, ArgCursor& args, std::string& out) const override;
    bool formatDefault(const TimeOffsetHook& hook, std::string& out) const override;
    bool formatWithSpecifiers(const TimeOffsetHook& hook, std::string& out, const SpecifierList& list) const override;
    bool argumentToText(ArgCursor& args, std::string& out) const override;
    bool formatText(const TimeOffsetHook& hook, const std::string& text, std::string& out) const override;
    SpecifierKind kind() const override { return SpecifierKind::Constant; }
    std::shared_ptr<AFormatSpecifier> clone(const std::locale* locale) const override;

private:
    std::locale locale_;
};

class CTimeFormatSpecifier : public AFormatSpecifier {
public:
    CTimeFormatSpecifier(std::string name, std::string pattern, const std::locale* locale);

    bool formatArgument(const TimeOffsetHook& hook, ArgCursor& args, std::string& out) const override;
    bool formatDefault(const TimeOffsetHook& hook, std::string& out) const override;
    bool argumentToText(ArgCursor& args, std::string& out) const override;
    bool formatText(const TimeOffsetHook& hook, const std::string& text, std::string& out) const override;
    SpecifierKind kind() const override { return SpecifierKind::Time; }
    std::shared_ptr<AFormatSpecifier> clone(const std::locale* locale) const override;

    bool formatTime(const TimeOffsetHook& hook, int64_t time, std::string& out) const;

private:
    const std::locale* locale_;
};

using UnitFlags = std::array<bool, 7>; // years, months, weeks, days, hours, minutes, seconds
UnitFlags parseUnitLetters(const std::string& text);

class CTimeIntervalFormatSpecifier : public AFormatSpecifier {
public:
    CTimeIntervalFormatSpecifier(std::string name, std::string pattern);

    bool formatArgument(const TimeOffsetHook& hook, ArgCursor& args, std::string& out) const override;
    bool formatDefault(const TimeOffsetHook& hook, std::string& out) const override;
    bool argumentToText(ArgCursor& args, std::string& out) const override;
    bool formatText(const TimeOffsetHook& hook, const std::string& text, std::string& out) const override;
    bool matchesName(const std::string& name) const override;
    SpecifierKind kind() const override { return SpecifierKind::Interval; }
    std::shared_ptr<AFormatSpecifier> clone(const std::locale* locale) const override;

    UnitFlags requestedUnits(const std::string& reference) const;
    bool formatSeconds(uint64_t seconds, std::string& out, const UnitFlags& requested) const;

private:
    UnitFlags allowed_;
};

// The 71 constant names, in name order.
const std::vector<std::string>& constantNames();
// Built-in time specifiers: name to default pattern.
const std::map<std::string, std::string>& builtinTimePatterns();

// Replaces the list's content with a fresh built-in set bound to `locale`.
void CreateDefaults(SpecifierList& list, const std::locale& locale);
// A specifier for a translation file record; throws std::runtime_error for
// unknown names and disallowed pattern letters.
std::shared_ptr<AFormatSpecifier> makeFormatSpecifier(const std::string& name, const std::string& pattern,
                                                      const std::locale& locale);
