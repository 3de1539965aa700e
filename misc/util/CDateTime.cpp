#include "misc/util/CDateTime.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void invalid(const char* setter, const char* what, int value)
{
    throw std::runtime_error(std::string(setter) + " -- invalid " + what + ": " + std::to_string(value));
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

} // namespace

CDateTime::CDateTime(int year, int month, int day, int hour, int minute, int second, int tenth)
{
    try {
        setDate(year, month, day);
        setTime(hour, minute, second, tenth);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("CDateTime -- ") + e.what());
    }
}

void CDateTime::setToLocalTime(time_t moment)
{
    tm parts{};
    if (localtime_r(&moment, &parts) == nullptr)
        return;
    month_ = parts.tm_mon + 1;
    year_ = parts.tm_year + 1900;
    day_ = parts.tm_mday;
    hour_ = parts.tm_hour;
    minute_ = parts.tm_min;
    second_ = parts.tm_sec;
    tenth_ = 0;
}

void CDateTime::setYear(int year)
{
    if (year < 0)
        invalid("setYear", "year", year);
    year_ = year;
}

void CDateTime::setMonth(int month)
{
    if (month < 1 || month > 12)
        invalid("setMonth", "month", month);
    month_ = month;
}

void CDateTime::setDay(int day)
{
    if (day < 1 || day > lastDayOfAnyMonth(year_, month_))
        invalid("setDay", "day", day);
    day_ = day;
}

void CDateTime::setHour(int hour)
{
    if (hour < 0 || hour > 23)
        invalid("setHour", "hour", hour);
    hour_ = hour;
}

void CDateTime::setMinute(int minute)
{
    if (minute < 0 || minute > 59)
        invalid("setMinute", "minute", minute);
    minute_ = minute;
}

void CDateTime::setSecond(int second)
{
    if (second < 0 || second > 59)
        invalid("setSecond", "second", second);
    second_ = second;
}

void CDateTime::setTenth(int tenth)
{
    if (tenth < 0 || tenth > 9)
        invalid("setTenth", "tenth", tenth);
    tenth_ = tenth;
}

void CDateTime::setDate(int year, int month, int day)
{
    try {
        setYear(year);
        setMonth(month);
        setDay(day);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("setDate -- ") + e.what());
    }
}

void CDateTime::setTime(int hour, int minute, int second, int tenth)
{
    try {
        setHour(hour);
        setMinute(minute);
        setSecond(second);
        setTenth(tenth);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("setTime -- ") + e.what());
    }
}

int CDateTime::lastDayOfAnyMonth(int year, int month)
{
    switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
    case 4: case 6: case 9: case 11: return 30;
    case 2: return isLeapYear(year) ? 29 : 28;
    default: throw std::runtime_error("lastDayOfAnyMonth -- invalid month passed");
    }
}

std::string CDateTime::asString(const char* format) const
{
    char out[256];
    if (format == nullptr || std::strcmp(format, "short") == 0 || std::strcmp(format, "long") == 0) {
        std::snprintf(out, sizeof out, "%04d%02d%02d %02d%02d%02d", year_, month_, day_, hour_, minute_, second_);
        return out;
    }
    // Day numbers in the proleptic Gregorian calendar.
    long y = year_ - 1;
    long daysBeforeYear = 365 * y + y / 4 - y / 100 + y / 400;
    long dayOfYear = day_;
    for (int m = 1; m < month_; ++m)
        dayOfYear += lastDayOfAnyMonth(year_, m);

    tm parts{};
    parts.tm_sec = second_;
    parts.tm_min = minute_;
    parts.tm_hour = hour_;
    parts.tm_mday = day_;
    parts.tm_mon = month_ - 1;
    parts.tm_year = year_ - 1900;
    parts.tm_isdst = -1;
    parts.tm_wday = static_cast<int>((daysBeforeYear + dayOfYear) % 7);
    parts.tm_yday = static_cast<int>(dayOfYear - 1);
    // The value has no zone: %z and %Z print UTC rather than read garbage.
    parts.tm_gmtoff = 0;
    parts.tm_zone = "UTC";
    size_t n = std::strftime(out, sizeof out, format, &parts);
    if (n == 0)
        throw std::runtime_error("asString -- strftime return error; possibly invalid format");
    return std::string(out, n);
}
