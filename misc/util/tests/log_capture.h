// Test helper: captures log lines of chosen categories and levels.
#pragma once

#include "logging/blog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct CapturedLine {
    int category;
    int level;
    std::string text;
    std::string eventName;
    int eventValue;
};

class LogCapture {
public:
    // Enables (category, level) pairs for plain and event lines.
    explicit LogCapture(std::vector<std::pair<int, int>> enabled)
        : enabled_(std::move(enabled))
    {
        instance() = this;
        backend_.vprintf = &LogCapture::onPrintf;
        backend_.eventVPrintf = &LogCapture::onEvent;
        backend_.text = &LogCapture::onText;
        previous_ = blogCurrentBackend();
        blogInstallBackend(&backend_);
        for (auto [c, l] : enabled_) {
            blogSlots[c][l].store(this);
            blogEventSlots[c][l].store(this);
        }
    }
    ~LogCapture()
    {
        for (auto [c, l] : enabled_) {
            blogSlots[c][l].store(nullptr);
            blogEventSlots[c][l].store(nullptr);
        }
        blogInstallBackend(previous_);
        instance() = nullptr;
    }

    std::vector<CapturedLine> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t count(int category, int level, const std::string& needle) const
    {
        size_t n = 0;
        for (const CapturedLine& l : lines())
            if (l.category == category && l.level == level && l.text.find(needle) != std::string::npos)
                ++n;
        return n;
    }
    bool contains(const std::string& needle) const
    {
        for (const CapturedLine& l : lines())
            if (l.text.find(needle) != std::string::npos)
                return true;
        return false;
    }
    size_t countEvents(const std::string& name) const
    {
        size_t n = 0;
        for (const CapturedLine& l : lines())
            if (l.eventName == name)
                ++n;
        return n;
    }

private:
    static LogCapture*& instance()
    {
        static LogCapture* current = nullptr;
        return current;
    }
    void add(CapturedLine line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    static std::string format(const char* fmt, va_list args)
    {
        char buf[4096];
        vsnprintf(buf, sizeof buf, fmt, args);
        return buf;
    }
    static void onPrintf(int category, int level, const char* fmt, va_list args)
    {
        if (LogCapture* self = instance())
            self->add({category, level, format(fmt, args), "", 0});
    }
    static void onEvent(int category, int level, const char* name, int value, const char* fmt, va_list args)
    {
        if (LogCapture* self = instance())
            self->add({category, level, format(fmt, args), name, value});
    }
    static void onText(int category, int level, const char* text, size_t length, bool)
    {
        if (LogCapture* self = instance())
            self->add({category, level, std::string(text, length), "", 0});
    }

    std::vector<std::pair<int, int>> enabled_;
    BlogBackend backend_{};
    const BlogBackend* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};
