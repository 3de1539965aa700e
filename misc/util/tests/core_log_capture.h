// Captures log lines of chosen (category, level) pairs for assertions.
#pragma once

#include "logging/blog.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Collects the log lines of the chosen slots while it lives, by swapping the log backend for its
// own and putting the previous one back at the end. The backend's callbacks are plain functions
// without an object, so they reach the live capture through one static pointer; only one capture
// may exist at a time. Lines are added and copied out under a mutex, so threads may log while a
// test reads.
class LogCapture {
public:
    explicit LogCapture(std::vector<std::pair<int, int>> enabled)
        : enabled_(std::move(enabled))
    {
        instance() = this;
        previous_ = blogCurrentBackend();
        static const BlogBackend backend{&LogCapture::vprintf, nullptr, &LogCapture::text, nullptr, nullptr, nullptr,
                                         nullptr};
        blogInstallBackend(&backend);
        // The slots are filled last, once the backend that serves them is in place; the destructor
        // clears them first.
        for (auto [c, l] : enabled_)
            blogSlots[c][l].store(this);
    }
    ~LogCapture()
    {
        for (auto [c, l] : enabled_)
            blogSlots[c][l].store(nullptr);
        blogInstallBackend(previous_);
        instance() = nullptr;
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    bool contains(const std::string& text)
    {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    static LogCapture*& instance()
    {
        static LogCapture* current = nullptr;
        return current;
    }
    static void vprintf(int, int, const char* format, va_list args)
    {
        // Formatted lines are cut to 2047 characters; text() keeps the full length.
        char buf[2048];
        std::vsnprintf(buf, sizeof buf, format, args);
        add(buf);
    }
    static void text(int, int, const char* text, size_t length, bool) { add(std::string(text, length)); }
    static void add(std::string line)
    {
        if (LogCapture* c = instance()) {
            std::lock_guard<std::mutex> g(c->lock_);
            c->lines_.push_back(std::move(line));
        }
    }

    std::vector<std::pair<int, int>> enabled_;
    const BlogBackend* previous_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> lines_;
};
