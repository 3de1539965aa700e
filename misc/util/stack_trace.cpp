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
    std::string text = stringPrintf("stack trace from: %s:%d\n", sourceFile ? sourceFile : "", line);
    if (count > kOwnFrames) {
        std::unique_ptr<char*, decltype(&std::free)> symbols(
            backtrace_symbols(frames + kOwnFrames, count - kOwnFrames), &std::free);
        for (int i = 0; i < count - kOwnFrames; ++i) {
            text.push_back('\t');
            if (symbols)
                text += symbols.get()[i];
            else
                text += stringPrintf("%p", frames[kOwnFrames + i]);
            text.push_back('\n');
        }
    }
    blogPrintf(BC_NONE, BL_NOTICE, "%s", text.c_str());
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
