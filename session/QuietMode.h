// Quiet-UI mode of a session: 0 normal, 1 and 2 the quieter modes.
// Least form; the application team completes it.
#pragma once

#include "logging/blog.h"

#include <cerrno>
#include <cstdlib>
#include <string>

class QuietMode {
public:
    QuietMode() = default;
    explicit QuietMode(int mode)
    {
        if (mode < 0 || mode > 2) {
            if (blogEnabled(BC_UTIL, BL_ERROR))
                blogPrintf(BC_UTIL, BL_ERROR, "failed to convert QuietMode value [%d], returning normal mode\n", mode);
            mode = 0;
        }
        mode_ = mode;
    }
    // Never raises: a text that is not a number 0..2 gives the normal mode.
    explicit QuietMode(const std::string& text)
    {
        const char* begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(begin, &end, 10);
        if (text.empty() || end == begin || *end != '\0' || errno == ERANGE || value < -2147483648L
            || value > 2147483647L) {
            if (blogEnabled(BC_UTIL, BL_ERROR))
                blogPrintf(BC_UTIL, BL_ERROR, "failed to convert QuietMode string [%s], returning normal mode\n",
                           text.c_str());
            return;
        }
        *this = QuietMode(static_cast<int>(value));
    }

    int value() const { return mode_; }
    std::string toString() const { return std::to_string(mode_); }

    friend bool operator==(const QuietMode& a, const QuietMode& b) { return a.mode_ == b.mode_; }
    friend bool operator!=(const QuietMode& a, const QuietMode& b) { return a.mode_ != b.mode_; }
    friend bool operator<(const QuietMode& a, const QuietMode& b) { return a.mode_ < b.mode_; }

private:
    int mode_ = 0;
};
