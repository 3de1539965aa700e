#include "logging/blog.h"

#include <chrono>
#include <cstring>
#include <exception>

std::atomic<const void*> blogSlots[kBlogCategoryCount][kBlogLevelCount];
std::atomic<const void*> blogEventSlots[kBlogCategoryCount][kBlogLevelCount];

namespace {
std::atomic<const BlogBackend*> gBackend{nullptr};

int64_t wallClockUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

void blogInstallBackend(const BlogBackend* backend) { gBackend.store(backend, std::memory_order_release); }

const BlogBackend* blogCurrentBackend() { return gBackend.load(std::memory_order_acquire); }

void blogVPrintf(int category, int level, const char* format, va_list args)
{
    if (const BlogBackend* b = blogCurrentBackend(); b && b->vprintf)
        b->vprintf(category, level, format, args);
}

void blogPrintf(int category, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    blogVPrintf(category, level, format, args);
    va_end(args);
}

void blogEventPrintf(int category, int level, const char* eventName, int value, const char* format, ...)
{
    const BlogBackend* b = blogCurrentBackend();
    if (!b || !b->eventVPrintf)
        return;
    va_list args;
    va_start(args, format);
    b->eventVPrintf(category, level, eventName, value, format, args);
    va_end(args);
}

void blogEvent(int category, int level, const char* eventName, int value, const char* text)
{
    blogEventPrintf(category, level, eventName, value, "%s", text ? text : "");
}

void blogSetPrefix(const std::string& text)
{
    if (const BlogBackend* b = blogCurrentBackend(); b && b->setPrefix)
        b->setPrefix(text);
}

void blogOffsetTime(int64_t targetMilliseconds)
{
    if (const BlogBackend* b = blogCurrentBackend(); b && b->offsetTime)
        b->offsetTime(targetMilliseconds);
}

void blogResetPID()
{
    if (const BlogBackend* b = blogCurrentBackend(); b && b->resetPID)
        b->resetPID();
}

BlogTrace::BlogTrace(int* activationCounter, const char* methodName, int category, int level)
{
    if (!blogEnabled(category, level))
        return;
    active_ = true;
    counter_ = activationCounter;
    name_ = methodName;
    nameLength_ = strnlen(methodName, 1024);
    category_ = category;
    level_ = level;
    startUs_ = wallClockUs();
    entryValue_ = std::atomic_ref<int>(*counter_).fetch_add(1) + 1;
    if (const BlogBackend* b = blogCurrentBackend(); b && b->traceLine)
        b->traceLine(category_, level_, true, name_, nameLength_, entryValue_, entryValue_, 0);
}

BlogTrace::~BlogTrace()
{
    if (!active_)
        return;
    const int64_t elapsed = wallClockUs() - startUs_;
    const int current = std::atomic_ref<int>(*counter_).load();
    if (const BlogBackend* b = blogCurrentBackend(); b && b->traceLine)
        b->traceLine(category_, level_, false, name_, nameLength_, entryValue_, current, elapsed);
    std::atomic_ref<int>(*counter_).fetch_sub(1);
}

blogpp_ostream::blogpp_ostream(int category, int level)
    : std::ostream(nullptr), buf_(buffer_ + 256, buffer_ + sizeof(buffer_) - 2), category_(category), level_(level)
{
    rdbuf(&buf_);
}

blogpp_ostream::~blogpp_ostream()
{
    size_t length = buf_.written();
    char* text = buffer_ + 256;
    text[length++] = '\n';
    if (const BlogBackend* b = blogCurrentBackend(); b && b->text)
        b->text(category_, level_, text, length, false);
}
