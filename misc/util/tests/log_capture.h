// Test helper: captures log lines of chosen categories and levels.
#pragma once

#include "logging/blog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Lines that did not come through the event callback carry an empty eventName and the value 0, so
// an empty name passed to countEvents counts those lines.
struct CapturedLine {
    int category;
    int level;
    std::string text;
    std::string eventName;
    int eventValue;
};

// Collects log lines in memory while it is alive. The backend callbacks are static and reach the
// object through one shared pointer, so use one capture at a time: a second constructor overwrites
// that pointer, and a destructor sets it to null, not to the earlier capture.
class LogCapture {
public:
    // Enables (category, level) pairs for plain and event lines.
    explicit LogCapture(std::vector<std::pair<int, int>> enabled)
        : enabled_(std::move(enabled))
    {
        {
            // The pointer is set before the backend and the slots, so the first line that arrives
            // already finds its capture.
            std::lock_guard<std::mutex> lock(instanceMutex());
            instance() = this;
        }
        backend_.vprintf = &LogCapture::onPrintf;
        backend_.eventVPrintf = &LogCapture::onEvent;
        backend_.text = &LogCapture::onText;
        // Read this before installing: afterwards the current backend would be backend_ itself,
        // and the destructor would reinstall a pointer into a dying object.
        previous_ = blogCurrentBackend();
        blogInstallBackend(&backend_);
        // The slots' outlet lists are put back afterwards, not dropped (they
        // would leak and the outlets would stay detached).
        for (auto [c, l] : enabled_) {
            // saved_[i] belongs to enabled_[i]; the destructor relies on the equal index. The
            // callbacks find the capture through instance(), not through the value stored here.
            saved_.push_back({blogSlots[c][l].exchange(this), blogEventSlots[c][l].exchange(this)});
        }
    }
    ~LogCapture()
    {
        // Undone from the back so that a pair listed twice ends up right: the second exchange
        // saved this capture, the first saved the original list, and the original is stored last.
        for (size_t i = enabled_.size(); i-- > 0;) {
            const auto [c, l] = enabled_[i];
            blogSlots[c][l].store(saved_[i].first);
            blogEventSlots[c][l].store(saved_[i].second);
        }
        blogInstallBackend(previous_);
        // A thread still logging (a library's own worker, say) sees either
        // this capture whole or none.
        std::lock_guard<std::mutex> lock(instanceMutex());
        // A callback holds the same mutex until its line is added, so this waits for a running one
        // before the members are destroyed. Later callbacks read null and drop their line.
        instance() = nullptr;
    }

    // Every category and level, or every level of one category.
    static std::vector<std::pair<int, int>> everything()
    {
        std::vector<std::pair<int, int>> all;
        for (int c = 0; c < kBlogCategoryCount; ++c)
            for (int l = 0; l < kBlogLevelCount; ++l)
                all.emplace_back(c, l);
        return all;
    }
    static std::vector<std::pair<int, int>> allLevels(int category)
    {
        std::vector<std::pair<int, int>> all;
        for (int l = 0; l < kBlogLevelCount; ++l)
            all.emplace_back(category, l);
        return all;
    }

    std::vector<CapturedLine> lines() const
    {
        // Returns a copy made under the lock. The readers below loop over such a snapshot, so
        // other threads may go on logging meanwhile, and two calls in a row may see different
        // lines.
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
    // All lines, each ended by a line feed.
    std::string text() const
    {
        std::string all;
        for (const CapturedLine& l : lines()) {
            all += l.text;
            // The empty check comes first because back() on an empty string is undefined. Texts
            // "a\n" and "b" give "a\nb\n".
            if (all.empty() || all.back() != '\n')
                all += '\n';
        }
        return all;
    }
    // How often needle occurs in text().
    size_t occurrences(const std::string& needle) const
    {
        const std::string all = text();
        size_t n = 0;
        // Moving on by one byte counts overlapping matches too: "aa" occurs twice in "aaa".
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }
    // The level of the first line holding needle, -1 when none does.
    int levelOf(const std::string& needle) const
    {
        for (const CapturedLine& l : lines())
            if (l.text.find(needle) != std::string::npos)
                return l.level;
        return -1;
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
    static std::mutex& instanceMutex()
    {
        static std::mutex m;
        return m;
    }
    void add(CapturedLine line)
    {
        // Callbacks come here with instanceMutex() held and take mutex_ second; lines() takes
        // mutex_ alone, so the two locks cannot block each other.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    static std::string format(const char* fmt, va_list args)
    {
        va_list again;
        // The measuring call uses up args, so the second call needs its own copy. For "%d" with 42
        // the first returns 2, and the second writes two digits plus the NUL, hence size() + 1. A
        // negative result gives an empty string.
        va_copy(again, args);
        const int n = vsnprintf(nullptr, 0, fmt, args);
        std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0)
            vsnprintf(out.data(), out.size() + 1, fmt, again);
        va_end(again);
        return out;
    }
    static void onPrintf(int category, int level, const char* fmt, va_list args)
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        if (LogCapture* self = instance())
            self->add({category, level, format(fmt, args), "", 0});
    }
    static void onEvent(int category, int level, const char* name, int value, const char* fmt, va_list args)
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        if (LogCapture* self = instance())
            self->add({category, level, format(fmt, args), name, value});
    }
    static void onText(int category, int level, const char* text, size_t length, bool)
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        // Built from the length, so text needs no terminator and NUL bytes inside it are kept.
        if (LogCapture* self = instance())
            self->add({category, level, std::string(text, length), "", 0});
    }

    std::vector<std::pair<int, int>> enabled_;
    std::vector<std::pair<const void*, const void*>> saved_;
    BlogBackend backend_{};
    const BlogBackend* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};
