#include "logging/BlogCore.h"

#include "logging/BlogPlatform.h"
#include "logging/BlogRegistry.h"
#include "logging/BlogThread.h"
#include "logging/LogOutlet.h"
#include "misc/util/clocks.h"
#include "misc/util/string_utils.h"
#include "misc/util/utf8_decode.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

namespace {
constexpr const char* kLevelNames[kBlogLevelCount] = {
    "NONE", "FATAL_ERROR", "ERROR", "WARNING", "NOTICE", "INFO", "DBG1", "DBG2", "DBG3", "DEVEL", "DBG4",
};

struct CategoryNames {
    char names[kBlogCategoryCount][24] = {};
    CategoryNames()
    {
        for (int i = 0; i < kBlogCategoryCount; ++i)
            snprintf(names[i], sizeof(names[i]), "CAT_%d", i);
        static const struct {
            int number;
            const char* name;
        } known[] = {
            {0, "TEST"}, {1, "USER"}, {2, "NONE"}, {3, "SECURITY"}, {4, "CRYPTO"}, {5, "SOCK"},
            {6, "SOCK_PROXY"}, {7, "SOCK_HTTP"}, {8, "SOCK_STRM"}, {9, "SOCK_RESOLV"}, {18, "MRS"},
            {19, "MRS_CL"}, {20, "MRS_RC"}, {21, "MRS_XPORT"}, {22, "MRS_FC"}, {23, "MRS_RT"}, {24, "MRS_MB"},
            {25, "MRS_STREAM"}, {26, "MRS_NAK"}, {27, "MRS_HB"}, {28, "MRS_RTSYN"}, {29, "MRS_P2P"},
            {30, "MRS_P2P_CTR"}, {31, "MRS_P2P_IL"}, {38, "MSG_DSP"}, {39, "NSTV"}, {44, "GWS"}, {102, "FT"},
            {103, "RS"}, {104, "SA"}, {105, "SI"}, {109, "EVENT"}, {110, "UTIL"}, {111, "UTIL_SECURITY_CRED"},
            {112, "UTIL_GSSAPI"}, {114, "COM_INSTALLER"}, {115, "NLS"}, {117, "CORE"}, {120, "REP_CORE"},
            {121, "VOD_CORE"}, {123, "SDCUST_PINNED"}, {135, "LASPIO"}, {137, "PINNED_CLIENT"},
            {139, "PINNED_PROTOCOL"}, {143, "AUTO_UPDATER"}, {148, "THIN"},
        };
        for (const auto& k : known)
            snprintf(names[k.number], sizeof(names[k.number]), "%s", k.name);
    }
};

const CategoryNames& categoryNames()
{
    static const CategoryNames names;
    return names;
}

thread_local TSBlog tBlog;

std::atomic<CBlogThread*> gWriter{nullptr};

// The program's file name as a prefix shows it. Whoever starts the program
// chooses it (a service definition, a downloaded file's name, "exec -a"),
// so it is escaped once, as a peer's text is: control bytes as "\n", "\r",
// "\t" or "\xNN", and each byte of a code point a viewer acts on or of
// bytes outside UTF-8 as "\xNN"; a blank and a backslash as "\xNN" too, so
// that the name stays one field of the head and every backslash in it
// starts an escape. At most `limit` bytes, in whole pieces.
std::string escapedProgramName(std::string_view name, size_t limit)
{
    return escapeForConsole(name, " \\", limit);
}

// How much of a prefix text made of whole pieces (an escape, a UTF-8
// sequence, a byte) fits in `room` bytes without halving a piece.
size_t wholePiecesWithin(const std::string& text, size_t room)
{
    size_t n = 0;
    while (n < text.size()) {
        const auto c = static_cast<unsigned char>(text[n]);
        size_t length = 1;
        char32_t cp = 0;
        if (c == '\\')
            length = n + 1 < text.size() && text[n + 1] == 'x' ? 4 : 2;
        else if (c >= 0x80)
            length = utf8_text::decode(text, n, cp);
        length = length == 0 ? 1 : length;
        if (n + length > room)
            break;
        n += length;
    }
    return n;
}

// The program's file name for the prefix, filled once the arguments are known.
std::mutex gProgramNameMutex;
std::atomic<bool> gProgramNameFilled{false};
// Never destroyed: threads may log during exit.
std::string& programNameStorage()
{
    static std::string* name = new std::string;
    return *name;
}

const std::string& programNameText()
{
    if (!gProgramNameFilled.load(std::memory_order_acquire) && blogplatform::hasArgs()) {
        std::lock_guard<std::mutex> lock(gProgramNameMutex);
        if (!gProgramNameFilled.load(std::memory_order_relaxed)) {
            try {
                std::string path = blogplatform::appPath();
                while (path.size() > 1 && path.back() == '/')
                    path.pop_back();
                std::string name = path.substr(path.rfind('/') + 1);
                programNameStorage().assign(1, ' ').append(escapedProgramName(name, 254));
            } catch (const std::exception&) {
                programNameStorage().clear();
            }
            gProgramNameFilled.store(true, std::memory_order_release);
        }
    }
    static const std::string& empty = *new std::string;
    return gProgramNameFilled.load(std::memory_order_acquire) ? programNameStorage() : empty;
}

// Local date and time of one second, cached per thread.
struct DateCache {
    int64_t second = -1;
    char text[20] = {};
};
thread_local DateCache tDate;

const char* localDateTime(int64_t second)
{
    if (second != tDate.second) {
        time_t t = static_cast<time_t>(second);
        struct tm tmv {};
        if (!localtime_r(&t, &tmv))
            memset(&tmv, 0, sizeof(tmv));
        char* p = tDate.text;
        p += blog::formatPaddedDecimal(static_cast<uint32_t>(tmv.tm_year + 1900) % 10000, p, 4, '0');
        p += blog::formatPaddedDecimal(static_cast<uint32_t>(tmv.tm_mon + 1) % 100, p, 2, '0');
        p += blog::formatPaddedDecimal(static_cast<uint32_t>(tmv.tm_mday) % 100, p, 2, '0');
        *p++ = ' ';
        p += blog::formatPaddedDecimal(static_cast<uint32_t>(tmv.tm_hour) % 100, p, 2, '0');
        *p++ = ':';
        p += blog::formatPaddedDecimal(static_cast<uint32_t>(tmv.tm_min) % 100, p, 2, '0');
        *p++ = ':';
        p += blog::formatPaddedDecimal(static_cast<uint32_t>(tmv.tm_sec) % 100, p, 2, '0');
        *p = '\0';
        tDate.second = second;
    }
    return tDate.text;
}

struct PrefixWriter {
    char* out;
    int length = 0;
    void put(const char* text, size_t n)
    {
        memcpy(out + length, text, n);
        length += static_cast<int>(n);
    }
    void put(const std::string& text) { put(text.data(), text.size()); }
    void put(char c) { out[length++] = c; }
};

// Serves one finished message to a slot's outlets: synchronous ones here,
// asynchronous ones through the writer thread when it exists. Returns the
// queued entry's sequence number when the caller must wait for it (a
// FATAL_ERROR line), else 0.
int32_t serveOutlets(int category, int level, const OutletList& list, BlogMessage& message, bool waitForFatal)
{
    CBlogThread* writer = blogWriterThread();
    bool queue = false;
    for (ALogOutlet* outlet : list.outlets) {
        if (writer && outlet->asynchronous) {
            queue = true;
            continue;
        }
        try {
            outlet->write(level, message);
            if (level <= BL_NOTICE)
                outlet->flush();
        } catch (const std::exception&) {
            // A failing outlet loses this message; the others still get it.
        }
    }
    if (queue) {
        const int32_t sequence = writer->enqueue(category, level, message);
        if (waitForFatal && level <= BL_FATAL)
            return sequence;
    }
    return 0;
}

// The wait for a FATAL_ERROR line happens after blogConfigLock is released:
// the writer may need that lock for writing (reload or size check) before it
// gets to the line, and must not be kept from it by the very caller waiting.
void waitForWriter(int32_t sequence)
{
    if (sequence == 0)
        return;
    if (CBlogThread* writer = blogWriterThread())
        writer->waitWritten(sequence);
}

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The piece of text at text[i]: an ASCII byte, a whole valid UTF-8
// sequence, or one byte that is not part of one. Kept unless it is a
// control byte, not valid UTF-8, or a code point a viewer would act on (a
// C1 control, a display-reordering control or a line separator).
struct TextPiece {
    size_t length;
    bool kept;
};

TextPiece pieceAt(const char* text, size_t i, size_t end)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return {1, !isControlByte(c)};
    char32_t codePoint = 0;
    const size_t length = utf8_text::decode(std::string_view(text, end), i, codePoint);
    if (length == 0)
        return {1, false};
    return {length, utf8_text::shownAsItCame(codePoint)};
}

// Non-zero when any of eight bytes needs a closer look: a control byte
// (below 0x20, or 0x7f), or a byte of 0x80 and above, which is then read as
// UTF-8. ASCII text is cleared eight bytes at a time.
uint64_t controlBytesOf(uint64_t word)
{
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t del = word ^ (ones * 0x7f);
    return (((word - ones * 0x20) & ~word) | ((del - ones) & ~del) | word) & highs;
}

// Rewrites the text from its first piece to escape on; kept off the common
// path, which finds none and so never needs the copy.
__attribute__((noinline)) void escapeFrom(BlogMessage& message, size_t first, size_t body, bool lineEnd,
                                          size_t limit)
{
    static const char kHex[] = "0123456789abcdef";
    char* text = message.text();
    const size_t tailLength = body - first;
    char local[BlogMessage::kBufferSize];
    std::unique_ptr<char[]> large;
    char* tail = local;
    if (tailLength > sizeof(local)) {
        large.reset(new char[tailLength]);
        tail = large.get();
    }
    memcpy(tail, text + first, tailLength);
    const size_t room = limit - 1; // the line end's byte
    size_t n = first;
    bool cut = false;
    for (size_t i = 0; i < tailLength;) {
        const TextPiece piece = pieceAt(tail, i, tailLength);
        const auto c = static_cast<unsigned char>(tail[i]);
        const char named = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\0';
        // A piece goes whole or not at all: a cut never leaves half of a
        // sequence or of an escape.
        const size_t shown = piece.kept ? piece.length : named ? 2 : 4 * piece.length;
        if (n + shown > room) {
            cut = true;
            break;
        }
        if (piece.kept) {
            memcpy(text + n, tail + i, piece.length);
            n += piece.length;
        } else if (named) {
            text[n++] = '\\';
            text[n++] = named;
        } else {
            // A code point held back shows each of its bytes, as a byte outside UTF-8 does.
            for (size_t k = 0; k < piece.length; ++k) {
                const auto b = static_cast<unsigned char>(tail[i + k]);
                text[n++] = '\\';
                text[n++] = 'x';
                text[n++] = kHex[b >> 4];
                text[n++] = kHex[b & 15];
            }
        }
        i += piece.length;
    }
    if (lineEnd || cut)
        text[n++] = '\n';
    message.textLength = static_cast<int32_t>(n);
}

void updateLineState(TSBlog& ts, int category, int level, const BlogMessage& message)
{
    if (message.textLength > 0)
        ts.lineEnded = message.text()[message.textLength - 1] == '\n';
    ts.lastCategory = category;
    ts.lastLevel = level;
}

void resetPIDLocked()
{
    char text[32];
    snprintf(text, sizeof(text), " %d:", static_cast<int>(getpid()));
    BlogPrefixSettings& s = blogPrefixSettings();
    const std::string old = s.pidText;
    s.pidText = text;
    if (!old.empty() && old != s.pidText) {
        auto digits = [](const std::string& t) { return t.size() > 2 ? t.substr(1, t.size() - 2) : t; };
        blogInternalPrintf(BL_NOTICE, "blogResetPID -- pid changed from %s to %s\n", digits(old).c_str(),
                           digits(s.pidText).c_str());
    }
}

// ---- backend entry points behind the log-call header ----

void backendVPrintf(int category, int level, const char* format, va_list args)
{
    char buffer[BlogMessage::kBufferSize];
    BlogMessage message(buffer, sizeof(buffer));
    if (!blogFormatText(message, format, args))
        return;
    blogBroadcast(category, level, message, blogWallClockUs());
}

void backendText(int category, int level, const char* text, size_t length, bool isTrace)
{
    char buffer[BlogMessage::kBufferSize];
    BlogMessage message(buffer, sizeof(buffer));
    const size_t room = static_cast<size_t>(message.textRoom());
    if (length > room) {
        length = room;
        memcpy(message.text(), text, length);
        message.text()[length - 1] = '\n';
    } else {
        memcpy(message.text(), text, length);
    }
    message.textLength = static_cast<int32_t>(length);
    message.isTrace = isTrace;
    blogBroadcast(category, level, message, blogWallClockUs());
}

void backendTraceLine(int category, int level, bool enter, const char* methodName, size_t nameLength, int entryValue,
                      int counterValue, int64_t elapsedUs)
{
    char buffer[BlogMessage::kTextStart + 64 + 1 + 1024 + 96];
    BlogMessage message(buffer, sizeof(buffer));
    char* out = message.text();
    size_t n = 0;
    const int indent = entryValue < 0 ? 0 : (entryValue > 64 ? 64 : entryValue);
    memset(out, ' ', static_cast<size_t>(indent));
    n += static_cast<size_t>(indent);
    if (entryValue < 0 || entryValue > 64)
        out[n++] = '!';
    const char* head = enter ? "-> (func:" : "<- (func:";
    memcpy(out + n, head, 9);
    n += 9;
    if (nameLength > 1024)
        nameLength = 1024;
    memcpy(out + n, methodName, nameLength);
    n += nameLength;
    n += static_cast<size_t>(snprintf(out + n, 32, ") (count:%d)", counterValue));
    if (!enter && elapsedUs > 0)
        n += static_cast<size_t>(snprintf(out + n, 32, " (%lld ms)", static_cast<long long>(elapsedUs / 1000)));
    if (std::uncaught_exceptions() > 0) {
        memcpy(out + n, " (throwing)", 11);
        n += 11;
    }
    out[n++] = '\n';
    message.textLength = static_cast<int32_t>(n);
    message.isTrace = true;
    blogBroadcast(category, level, message, blogWallClockUs());
}

void backendEventVPrintf(int category, int level, const char* eventName, int value, const char* format,
                         va_list args)
{
    TSBlog& ts = TSBlog::instance();
    if (ts.nesting > 0)
        return;
    BlogNestingGuard nesting;
    int32_t waitFor = 0;
    {
        std::shared_lock<std::shared_mutex> lock(blogConfigLock());
        const OutletList* list = blogSlotList(blogEventTable(), category, level);
        if (!list)
            return;
        char buffer[BlogMessage::kBufferSize];
        BlogMessage message(buffer, sizeof(buffer));
        char* out = message.text();
        // Bytes of the line before its newline; a longer one is cut to one
        // byte less, so that the newline is its last byte.
        constexpr size_t kMaxText = 3836;
        constexpr size_t kRoom = kMaxText + 1; // enough to see a line is too long
        const BlogPrefixSettings& s = blogPrefixSettings();
        const int64_t seconds = blogWallClockUs() / 1000000 + s.timeOffsetUs / 1000000;
        std::string pid = s.pidText.size() > 2 ? s.pidText.substr(1, s.pidText.size() - 2) : s.pidText;
        char fixed[128];
        snprintf(fixed, sizeof(fixed), "%lld|%s|", static_cast<long long>(seconds), pid.c_str());
        std::string head = fixed;
        head += blogplatform::currentThreadName();
        snprintf(fixed, sizeof(fixed), "|%08x|", static_cast<unsigned>(blogplatform::currentHandle() & 0xffffffffu));
        head += fixed;
        head.append(eventName ? eventName : "", eventName ? strnlen(eventName, 256) : 0);
        snprintf(fixed, sizeof(fixed), "|%d|", value);
        head += fixed;
        size_t n = head.size() < kRoom ? head.size() : kRoom;
        memcpy(out, head.data(), n);
        if (format && *format && n < kRoom) {
            const int r = vsnprintf(out + n, kRoom + 1 - n, format, args);
            if (r > 0) {
                const size_t full = n + static_cast<size_t>(r);
                // A newline of the text's own ends the line (when it fit).
                n = full <= kRoom && out[full - 1] == '\n' ? full - 1 : (full < kRoom ? full : kRoom);
            }
        }
        if (n > kMaxText)
            n = kMaxText - 1;
        out[n++] = '\n';
        message.textLength = static_cast<int32_t>(n);
        blogEscapeControlBytes(message, kMaxText);
        waitFor = serveOutlets(category, level, *list, message, true);
    }
    waitForWriter(waitFor);
}

void backendSetPrefix(const std::string& text)
{
    BlogConfigWriteLock lock;
    BlogPrefixSettings& s = blogPrefixSettings();
    if (text.empty())
        s.runModePrefix.clear();
    else
        s.runModePrefix.assign(1, ' ').append(text, 0, 254);
}

void backendOffsetTime(int64_t targetMilliseconds)
{
    BlogConfigWriteLock lock;
    BlogPrefixSettings& s = blogPrefixSettings();
    s.timeOffsetUs = (targetMilliseconds - blogWallClockUs() / 1000) * 1000;
    blogInternalPrintf(BL_NOTICE, "blogOffsetTime -- offsetting timestamp by %lld milliseconds\n",
                       static_cast<long long>(s.timeOffsetUs / 1000));
}

void backendResetPID()
{
    BlogConfigWriteLock lock;
    resetPIDLocked();
}

const BlogBackend kBackend = {
    backendVPrintf, backendEventVPrintf, backendText, backendTraceLine,
    backendSetPrefix, backendOffsetTime, backendResetPID,
};
} // namespace

TSBlog& TSBlog::instance() { return tBlog; }

std::shared_mutex& blogConfigLock()
{
    static std::shared_mutex* lock = new std::shared_mutex; // never destroyed: threads may log during exit
    return *lock;
}

BlogPrefixSettings& blogPrefixSettings()
{
    static BlogPrefixSettings* settings = new BlogPrefixSettings;
    return *settings;
}

const char* blogCategoryName(int category)
{
    if (static_cast<unsigned>(category) >= static_cast<unsigned>(kBlogCategoryCount))
        return "";
    return categoryNames().names[category];
}

const char* blogLevelName(int level)
{
    if (static_cast<unsigned>(level) >= static_cast<unsigned>(kBlogLevelCount))
        return "";
    return kLevelNames[level];
}

int64_t blogWallClockUs() { return clocks::realtimeUs(); }

int64_t blogMonotonicSec()
{
    // Whole seconds are all the flush and size checks need; the coarse clock
    // gives them without reading the hardware counter on every log line.
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        return static_cast<int64_t>(clocks::monotonicSec().value());
    return static_cast<int64_t>(ts.tv_sec);
}

BlogMessage BlogMessage::copyForQueue(const BlogMessage& message)
{
    BlogMessage copy;
    const size_t length = message.lineLength();
    copy.owner = std::make_shared<char[]>(length ? length : 1); // one allocation with its count
    copy.data = copy.owner.get();
    memcpy(copy.data, message.line(), length);
    copy.size = static_cast<int32_t>(length);
    copy.prefixLength = message.prefixLength;
    copy.textLength = message.textLength;
    copy.textStart = message.prefixLength;
    copy.onStack = false;
    memcpy(copy.fieldOffsets, message.fieldOffsets, sizeof(copy.fieldOffsets));
    copy.isTrace = message.isTrace;
    return copy;
}

bool blogFormatText(BlogMessage& message, const char* format, va_list args)
{
    const int room = message.textRoom();
    char* text = message.text();
    const int saved = errno;
    const int r = vsnprintf(text, static_cast<size_t>(room), format ? format : "", args);
    if (r >= room) {
        message.data[message.size - 1] = '\n';
        message.textLength = room;
    } else if (r >= 0) {
        message.textLength = r;
    } else {
        const int e = errno ? errno : saved;
        const int f = snprintf(text, static_cast<size_t>(room),
                               "blog internal ERROR -- vsnprintf() failed -- errno: %d -- format: [%s]\n", e,
                               format ? format : "");
        if (f <= 0)
            return false;
        message.textLength = f < room ? f : room;
        if (f >= room)
            message.data[message.size - 1] = '\n';
    }
    return true;
}

void blogEscapeControlBytes(BlogMessage& message, size_t limit)
{
    const size_t length = message.textLength > 0 ? static_cast<size_t>(message.textLength) : 0;
    if (length == 0 || limit < 2)
        return;
    const char* text = message.text();
    const bool lineEnd = text[length - 1] == '\n';
    const size_t body = lineEnd ? length - 1 : length;
    // Most texts hold none: the whole text is tested word by word without a
    // branch, and only one that holds some is looked at byte by byte.
    uint64_t found = 0;
    size_t i = 0;
    for (uint64_t word; i + 8 <= body; i += 8) {
        memcpy(&word, text + i, 8);
        found |= controlBytesOf(word);
    }
    if (found)
        i = 0;
    while (i < body) {
        const TextPiece piece = pieceAt(text, i, body);
        if (!piece.kept) {
            escapeFrom(message, i, body, lineEnd, limit);
            return;
        }
        i += piece.length;
    }
}

void blogBuildPrefix(BlogMessage& message, int category, int level, int64_t timeMicroseconds)
{
    const BlogPrefixSettings& s = blogPrefixSettings();
    TSBlog& ts = TSBlog::instance();
    int64_t t = timeMicroseconds + s.timeOffsetUs;
    if (t < 0)
        t = 0;

    char head[512];
    PrefixWriter w{head};
    int32_t* off = message.fieldOffsets;

    off[0] = w.length;
    w.put(localDateTime(t / 1000000), 17);
    char digits[16];
    if (s.precision == 1) {
        snprintf(digits, sizeof(digits), ".%03d", static_cast<int>((t / 1000) % 1000));
        w.put(digits, 4);
    } else if (s.precision == 2) {
        snprintf(digits, sizeof(digits), ".%06d", static_cast<int>(t % 1000000));
        w.put(digits, 7);
    }
    w.put(' ');

    off[1] = w.length;
    int64_t d = t - ts.lastLineTime;
    if (d > 999999999 || ts.lastLineTime == 0)
        d = 999999999;
    if (d < 0)
        d = 0;
    ts.lastLineTime = t;
    w.length += static_cast<int>(blog::formatPaddedDecimal(static_cast<uint32_t>(d / 1000), w.out + w.length, 6, ' '));
    if (s.precision == 2) {
        w.put('.');
        w.length += static_cast<int>(blog::formatPaddedDecimal(static_cast<uint32_t>(d % 1000), w.out + w.length, 3, '0'));
    }

    // The variable texts are cut so that the whole prefix fits in front of the text.
    static const std::string& noProgram = *new std::string;
    const std::string& program = s.includeProgramName ? programNameText() : noProgram;
    const std::string thread = blogplatform::currentThreadName();
    const size_t threadLength = thread.size() < 32 ? thread.size() : 32;
    const char* categoryName = blogCategoryName(category);
    const char* levelName = blogLevelName(level);
    const size_t categoryLength = strlen(categoryName);
    const size_t levelLength = strlen(levelName);
    const size_t fixedRest = s.pidText.size() + threadLength + 8 + 1 + categoryLength + 1 + levelLength + 1;
    const size_t limit = static_cast<size_t>(message.textStart);
    size_t avail = limit > w.length + fixedRest ? limit - w.length - fixedRest : 0;
    const size_t runLength = s.runModePrefix.size() < avail ? s.runModePrefix.size() : avail;
    avail -= runLength;
    const size_t programLength = program.size() <= avail ? program.size() : wholePiecesWithin(program, avail);

    off[2] = w.length;
    w.put(program.data(), programLength);
    off[3] = w.length;
    w.put(s.pidText);
    off[4] = w.length - 1;
    off[5] = w.length;
    w.put(thread.data(), threadLength);
    off[6] = w.length;
    w.put("(t", 2);
    w.length += static_cast<int>(blog::formatPaddedDecimal(blogplatform::currentTid() % 65536, w.out + w.length, 5, '0'));
    w.put(')');
    off[7] = w.length;
    w.put(s.runModePrefix.data(), runLength);
    w.put(' ');
    off[8] = w.length;
    w.put(categoryName, categoryLength);
    off[9] = w.length;
    w.put(':');
    off[10] = w.length;
    w.put(levelName, levelLength);
    off[11] = w.length;
    w.put('>');

    if (w.length > message.textStart) { // cannot happen with the cuts above; never write before the buffer
        message.prefixLength = 0;
        return;
    }
    memcpy(message.text() - w.length, head, static_cast<size_t>(w.length));
    message.prefixLength = w.length;
}

void blogBroadcast(int category, int level, BlogMessage& message, int64_t timeMicroseconds)
{
    TSBlog& ts = TSBlog::instance();
    if (ts.nesting > 0)
        return;
    BlogNestingGuard nesting;
    int32_t waitFor = 0;
    {
        std::shared_lock<std::shared_mutex> lock(blogConfigLock());
        const OutletList* list = blogSlotList(blogOutletTable(), category, level);
        if (!list)
            return;
        blogEscapeControlBytes(message, static_cast<size_t>(message.textRoom()));
        const bool continuation = !ts.lineEnded && ts.lastCategory == category && ts.lastLevel == level;
        if (!continuation)
            blogBuildPrefix(message, category, level, timeMicroseconds);
        waitFor = serveOutlets(category, level, *list, message, true);
        updateLineState(ts, category, level, message);
    }
    waitForWriter(waitFor);
}

void blogInternalPrintf(int level, const char* format, ...)
{
    char buffer[BlogMessage::kBufferSize];
    BlogMessage message(buffer, sizeof(buffer));
    va_list args;
    va_start(args, format);
    const int room = message.textRoom();
    const int r = vsnprintf(message.text(), static_cast<size_t>(room), format, args);
    va_end(args);
    if (r < 0) {
        fprintf(stderr, "ERROR while broadcasting from blog -- %.256s\n", format);
        return;
    }
    if (r >= room) {
        message.data[message.size - 1] = '\n';
        message.textLength = room;
    } else {
        message.textLength = r;
    }
    blogEscapeControlBytes(message, static_cast<size_t>(room));
    blogBuildPrefix(message, BC_NONE, level, blogWallClockUs());
    OutletList list;
    for (ALogOutlet* outlet : blogAnnounceOutlets()) {
        list.outlets.push_back(outlet);
        list.hasAsync = list.hasAsync || outlet->asynchronous;
    }
    serveOutlets(BC_NONE, level, list, message, false);
    updateLineState(TSBlog::instance(), BC_NONE, level, message);
}

std::string blogEscapedProgramName(std::string_view name, size_t limit)
{
    return escapedProgramName(name, limit);
}

std::string blogColorReset()
{
    static const std::string& reset = *new std::string("\033[0m");
    return reset;
}

std::string blogColorPrefix(const BlogMessage& message)
{
    static const char* const colours[11] = {
        "\033[2;33m", "\033[1;33m", "\033[1;30m", "\033[2;34m", "\033[0m", "\033[1;36m",
        "\033[2;36m", "\033[2;33m", "\033[1;32m", "\033[0m", nullptr,
    };
    std::string out = "\033[0m";
    if (message.prefixLength <= 0)
        return out;
    const char* prefix = message.line();
    for (int i = 0; i < 11; ++i) {
        const int32_t from = message.fieldOffsets[i];
        const int32_t to = message.fieldOffsets[i + 1];
        if (i == 10) {
            const char first = from < to ? prefix[from] : '\0';
            out += (first == 'E' || first == 'F') ? "\033[1;37;41m"
                : first == 'W'                    ? "\033[1;37;43m"
                : first == 'N'                    ? "\033[1;37;44m"
                                                  : "\033[1;32m";
        } else {
            out += colours[i];
        }
        if (from >= 0 && to >= from && to <= message.prefixLength)
            out.append(prefix + from, static_cast<size_t>(to - from));
    }
    out += "\033[0m>";
    if (message.isTrace)
        out += "\033[2;37m";
    return out;
}

CBlogThread* blogWriterThread() { return gWriter.load(std::memory_order_acquire); }

void blogSetWriterThread(CBlogThread* thread) { gWriter.store(thread, std::memory_order_release); }

void blogResetPIDLocked() { resetPIDLocked(); }

void blogInstallLibrary() { blogInstallBackend(&kBackend); }
