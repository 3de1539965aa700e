#include "misc/util/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "logging/blog.h"
#include "misc/util/string_utils.h"

namespace {

constexpr int kMaxFrames = 50;
constexpr int kOwnFrames = 2; // captureFrames and logStackTrace

__attribute__((noinline)) int captureFrames(void** frames, int capacity)
{
    return backtrace(frames, capacity);
}

} // namespace

__attribute__((noinline)) void logStackTrace(const char* sourceFile, int line)
{
    if (!blogEnabled(BC_NONE, BL_NOTICE))
        return;
    void* frames[kMaxFrames];
    const int count = captureFrames(frames, kMaxFrames);
    // One log line each: the log escapes a line end inside a message.
    blogPrintf(BC_NONE, BL_NOTICE, "stack trace from: %s:%d\n", sourceFile ? sourceFile : "", line);
    if (count <= kOwnFrames)
        return;
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames + kOwnFrames, count - kOwnFrames),
                                                         &std::free);
    for (int i = 0; i < count - kOwnFrames; ++i) {
        if (symbols)
            blogPrintf(BC_NONE, BL_NOTICE, "  %s\n", symbols.get()[i]);
        else
            blogPrintf(BC_NONE, BL_NOTICE, "  %p\n", frames[kOwnFrames + i]);
    }
}

std::string demangleTypeName(const char* mangledName)
{
    if (mangledName == nullptr)
        return std::string();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangledName, nullptr, nullptr, &status),
                                                          &std::free);
    if (status != 0 || !demangled)
        return mangledName;
    std::string out;
    for (const char* p = demangled.get(); *p; ++p)
        if (*p != ' ')
            out.push_back(*p);
    return out;
}
