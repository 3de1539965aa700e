// Helpers of the logging tests: a recording outlet and a fresh directory.
#pragma once

#include "logging/BlogCore.h"
#include "logging/BlogRegistry.h"
#include "logging/LogOutlet.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

namespace blogtest {

// A finished message with a prefix, as blogBroadcast hands it on.
struct Line {
    char buffer[BlogMessage::kBufferSize];
    // Built over the buffer, so the buffer must stay declared first: members are initialised in
    // declaration order.
    BlogMessage message{buffer, sizeof(buffer)};
    explicit Line(const std::string& text, const std::string& prefix = "PFX>")
    {
        // Nothing here checks lengths: the text must fit the message's text room, and the prefix
        // the space in front of it.
        memcpy(message.text(), text.data(), text.size());
        message.textLength = static_cast<int32_t>(text.size());
        // The prefix is placed to end right where the text begins, so both can be read as one run;
        // "PFX>" takes the 4 bytes before the text.
        memcpy(message.text() - prefix.size(), prefix.data(), prefix.size());
        message.prefixLength = static_cast<int32_t>(prefix.size());
    }
};

// Records what it is given: each write as one piece, and the bytes it would write.
class CaptureOutlet : public ALogOutlet {
public:
    explicit CaptureOutlet(bool async = false) { asynchronous = async; }
    std::string description() override { return "capture"; }
    void write(int level, const BlogMessage& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Follows the outlet's own prefix setting, so a test sees the bytes a real outlet would be
        // asked to write.
        const std::string piece = includePrefix ? std::string(message.line(), message.lineLength())
                                                : std::string(message.text(), static_cast<size_t>(message.textLength));
        pieces.push_back(piece);
        levels.push_back(level);
        bytes += piece;
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pieces;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    // Guards the three records below. Read them directly only when no thread can still be writing;
    // otherwise use snapshot() or all().
    std::mutex mutex;
    std::vector<std::string> pieces;
    std::vector<int> levels;
    std::string bytes;
};

// Replaces the whole registry by one outlet at (category, 1..level); owned by the registry.
template <typename Outlet>
Outlet* installOnly(Outlet* outlet, int category, int level, bool announce = false)
{
    // Held from clearing to attaching, so the registry is not seen half replaced by code that
    // takes the lock.
    BlogConfigWriteLock lock;
    clearOutlets();
    blogOwnedOutlets().push_back(outlet);
    if (announce)
        blogAnnounceOutlets().push_back(outlet);
    attachOutlet(blogOutletTable(), category, level, outlet);
    return outlet;
}

inline void quietRegistry() { blogReset(true); }

using TempDir = zvtest::TempDir;

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A final line end adds no empty last entry, so the size is the number of log lines.
inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits (generously) until the condition holds.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs = 10000)
{
    // Only the sleeps are counted, so slow conditions can stretch the wait beyond timeoutMs.
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the final sleep, so a condition met during it still counts.
    return condition();
}

} // namespace blogtest
