// A plain calendar value (date, time of day, tenths) with checked setters.
// It knows nothing of time zones.
#pragma once

#include <ctime>
#include <string>

class CDateTime {
public:
    // 1 January 1902, 00:00:00.0
    CDateTime() = default;
    CDateTime(int year, int month, int day, int hour, int minute, int second, int tenth);

    // From the local-time conversion of seconds since the epoch; unchanged
    // when the conversion fails.
    void setToLocalTime(time_t moment);
    void setDate(int year, int month, int day);
    void setTime(int hour, int minute, int second, int tenth);

    // nullptr, "short" or "long": "YYYYMMDD HHMMSS"; anything else is a
    // strftime format (at most 255 characters of output).
    std::string asString(const char* format = nullptr) const;

    static int lastDayOfAnyMonth(int year, int month);

    int month() const { return month_; }
    int year() const { return year_; }
    int day() const { return day_; }
    int hour() const { return hour_; }
    int minute() const { return minute_; }
    int second() const { return second_; }
    int tenth() const { return tenth_; }

private:
    void setYear(int year);
    void setMonth(int month);
    void setDay(int day);
    void setHour(int hour);
    void setMinute(int minute);
    void setSecond(int second);
    void setTenth(int tenth);

    int month_ = 1;
    int year_ = 1902;
    int day_ = 1;
    int hour_ = 0;
    int minute_ = 0;
    int second_ = 0;
    int tenth_ = 0;
};
