// The logging library's internals shared by its parts: per-thread state, the
// prefix, the broadcast to outlets and the library's own messages.
#pragma once

#include "logging/BlogMessage.h"
#include "logging/blog.h"

#include <cstdarg>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

class CBlogThread;

struct TSBlog {
    int64_t lastLineTime = 0;
    bool lineEnded = false;
    int32_t lastCategory = 0;
    int32_t lastLevel = 0;
    int32_t nesting = 0; // > 0 while inside a broadcast or holding blogConfigLock for writing
    static TSBlog& instance();
};

// Raises this thread's nesting guard for its lifetime.
struct BlogNestingGuard {
    BlogNestingGuard() { ++TSBlog::instance().nesting; }
    ~BlogNestingGuard() { --TSBlog::instance().nesting; }
    BlogNestingGuard(const BlogNestingGuard&) = delete;
    BlogNestingGuard& operator=(const BlogNestingGuard&) = delete;
};

// Guards the registry, the prefix settings and the configuration state.
std::shared_mutex& blogConfigLock();

// Takes blogConfigLock for writing with this thread's nesting guard raised.
class BlogConfigWriteLock {
public:
    BlogConfigWriteLock() { blogConfigLock().lock(); }
    ~BlogConfigWriteLock() { blogConfigLock().unlock(); }
    BlogConfigWriteLock(const BlogConfigWriteLock&) = delete;
    BlogConfigWriteLock& operator=(const BlogConfigWriteLock&) = delete;

private:
    BlogNestingGuard guard_;
};

// Prefix settings; read under blogConfigLock for reading, changed under it for writing.
struct BlogPrefixSettings {
    std::string runModePrefix;
    std::string pidText;
    bool includeProgramName = true;
    int precision = 0; // 0 seconds, 1 milliseconds, 2 microseconds
    int64_t timeOffsetUs = 0;
};
BlogPrefixSettings& blogPrefixSettings();

const char* blogCategoryName(int category);
const char* blogLevelName(int level);

int64_t blogWallClockUs();
int64_t blogMonotonicSec();

void blogBuildPrefix(BlogMessage& message, int category, int level, int64_t timeMicroseconds);
void blogBroadcast(int category, int level, BlogMessage& message, int64_t timeMicroseconds);
// The library's own messages (category NONE) to the announcement outlets.
// Callers hold blogConfigLock for writing.
void blogInternalPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string blogColorPrefix(const BlogMessage& message);
std::string blogColorReset();
// The program's file name as the prefix shows it (escaped, blanks and
// backslashes too), at most limit bytes in whole escapes and sequences.
std::string blogEscapedProgramName(std::string_view name, size_t limit);

// Formats into a message's text area: cut texts end with '\n'. False when
// nothing could be formatted.
bool blogFormatText(BlogMessage& message, const char* format, va_list args);

// Every control byte of the text before its one line end as "\n", "\r",
// "\t" or "\xNN", and each byte of a C1 control (U+0080..U+009F), of a
// display-reordering control or line separator (utf8_text::shownAsItCame)
// or outside valid UTF-8 as "\xNN", so that no text forges a line, reaches
// a console (or a reader that splits at U+0085) as a control sequence, or
// shows its bytes in another order. The text keeps
// at most limit bytes; one cut for room ends with '\n' and never halves a
// sequence or an escape. Backslashes stay as they are.
void blogEscapeControlBytes(BlogMessage& message, size_t limit);

// The writer thread, null until the first configuration read creates it.
CBlogThread* blogWriterThread();
void blogSetWriterThread(CBlogThread* thread);

// Recomputes the pid text; blogConfigLock is held for writing.
void blogResetPIDLocked();

// Plugs the library in behind the log-call header.
void blogInstallLibrary();
