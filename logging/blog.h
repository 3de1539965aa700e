// The log call: categories, levels, the cheap guard and the call forms.
// Every layer logs through this header; the logging library (logging/) plugs
// its implementation in behind it, so code below the logging library can log
// without linking it.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

enum BlogLevel : int {
    BL_NONE = 0,
    BL_FATAL = 1,
    BL_ERROR = 2,
    BL_WARNING = 3,
    BL_NOTICE = 4,
    BL_INFO = 5,
    BL_DBG1 = 6,
    BL_DBG2 = 7,
    BL_DBG3 = 8,
    BL_DEVEL = 9,
    BL_DBG4 = 10,
};

enum BlogCategory : int {
    BC_TEST = 0,
    BC_USER = 1,
    BC_NONE = 2,
    BC_SECURITY = 3,
    BC_CRYPTO = 4,
    BC_SOCK = 5,
    BC_SOCK_PROXY = 6,
    BC_SOCK_HTTP = 7,
    BC_SOCK_STRM = 8,
    BC_SOCK_RESOLV = 9,
    BC_MRS = 18,
    BC_MRS_CL = 19,
    BC_MRS_RC = 20,
    BC_MRS_XPORT = 21,
    BC_MRS_FC = 22,
    BC_MRS_RT = 23,
    BC_MRS_MB = 24,
    BC_MRS_STREAM = 25,
    BC_MRS_NAK = 26,
    BC_MRS_HB = 27,
    BC_MRS_RTSYN = 28,
    BC_MRS_P2P = 29,
    BC_MRS_P2P_CTR = 30,
    BC_MRS_P2P_IL = 31,
    BC_MSG_DSP = 38,
    BC_NSTV = 39,
    BC_GWS = 44,
    BC_FT = 102,
    BC_RS = 103,
    BC_SA = 104,
    BC_SI = 105,
    BC_EVENT = 109,
    BC_UTIL = 110,
    BC_UTIL_SECURITY_CRED = 111,
    BC_UTIL_GSSAPI = 112,
    BC_COM_INSTALLER = 114,
    BC_NLS = 115,
    BC_CORE = 117,
    BC_REP_CORE = 120,
    BC_VOD_CORE = 121,
    BC_SDCUST_PINNED = 123,
    BC_LASPIO = 135,
    BC_PINNED_CLIENT = 137,
    BC_PINNED_PROTOCOL = 139,
    BC_AUTO_UPDATER = 143,
    BC_THIN = 148,
};

constexpr int kBlogCategoryCount = 168;
constexpr int kBlogLevelCount = 11;

// Registry slots: non-null while (category, level) has an outlet list. Read
// without a lock by the guard; the broadcast checks again under its lock.
extern std::atomic<const void*> blogSlots[kBlogCategoryCount][kBlogLevelCount];
extern std::atomic<const void*> blogEventSlots[kBlogCategoryCount][kBlogLevelCount];

inline bool blogEnabled(int category, int level)
{
    return static_cast<unsigned>(category) < static_cast<unsigned>(kBlogCategoryCount)
        && static_cast<unsigned>(level) < static_cast<unsigned>(kBlogLevelCount)
        && blogSlots[category][level].load(std::memory_order_relaxed) != nullptr;
}

inline bool blogEventEnabled(int category, int level)
{
    return static_cast<unsigned>(category) < static_cast<unsigned>(kBlogCategoryCount)
        && static_cast<unsigned>(level) < static_cast<unsigned>(kBlogLevelCount)
        && blogEventSlots[category][level].load(std::memory_order_relaxed) != nullptr;
}

void blogPrintf(int category, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void blogVPrintf(int category, int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
void blogEventPrintf(int category, int level, const char* eventName, int value, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void blogEvent(int category, int level, const char* eventName, int value, const char* text);
void blogSetPrefix(const std::string& text);
void blogOffsetTime(int64_t targetMilliseconds);
void blogResetPID();

// The implementation behind the call forms. The logging library installs one;
// until then every call is dropped.
struct BlogBackend {
    void (*vprintf)(int category, int level, const char* format, va_list args);
    void (*eventVPrintf)(int category, int level, const char* eventName, int value, const char* format, va_list args);
    // A finished text (stream form, trace lines): text and length, trace flag.
    void (*text)(int category, int level, const char* text, size_t length, bool isTrace);
    void (*traceLine)(int category, int level, bool enter, const char* methodName, size_t nameLength,
                      int entryValue, int counterValue, int64_t elapsedUs);
    void (*setPrefix)(const std::string& text);
    void (*offsetTime)(int64_t targetMilliseconds);
    void (*resetPID)();
};
void blogInstallBackend(const BlogBackend* backend);
const BlogBackend* blogCurrentBackend();

// Method-trace scope: an enter line now, a leave line when destroyed. Opens
// only when (category, level) is enabled.
class BlogTrace {
public:
    BlogTrace(int* activationCounter, const char* methodName, int category, int level);
    ~BlogTrace();
    BlogTrace(const BlogTrace&) = delete;
    BlogTrace& operator=(const BlogTrace&) = delete;

private:
    bool active_ = false;
    int* counter_ = nullptr;
    const char* name_ = nullptr;
    size_t nameLength_ = 0;
    int category_ = 0;
    int level_ = 0;
    int64_t startUs_ = 0;
    int entryValue_ = 0;
};

// Stream form: insert, and the destructor ends the line and hands it on.
class blogpp_ostream : public std::ostream {
public:
    blogpp_ostream(int category, int level);
    ~blogpp_ostream() override;

    class membuf : public std::streambuf {
    public:
        membuf(char* begin, char* end) { setp(begin, end); }
        size_t written() const { return static_cast<size_t>(pptr() - pbase()); }
    };

private:
    char buffer_[4096];
    membuf buf_;
    int category_;
    int level_;
};

#define BLOG_PRINTF(category, level, ...)                       \
    do {                                                        \
        if (blogEnabled((category), (level)))                   \
            blogPrintf((category), (level), __VA_ARGS__);       \
    } while (0)

#define BLOG_CONCAT_INNER(a, b) a##b
#define BLOG_CONCAT(a, b) BLOG_CONCAT_INNER(a, b)
// Traces the enclosing function at (category, level).
#define BLOG_TRACE(category, level)                                              \
    static int BLOG_CONCAT(blogTraceCounter_, __LINE__) = 0;                     \
    BlogTrace BLOG_CONCAT(blogTrace_, __LINE__)(&BLOG_CONCAT(blogTraceCounter_, __LINE__), \
                                                __func__, (category), (level))
