// Log outlets: the destinations of log lines.
#pragma once

#include "logging/BlogMessage.h"
#include "misc/Socket/src/UDPSocket.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

class ALogOutlet {
public:
    virtual ~ALogOutlet() = default;
    virtual std::string description() = 0;
    virtual void write(int level, const BlogMessage& message) = 0;
    virtual void flush() {}
    virtual void checkSizeLimit() {}

    int64_t nextFlushTime = 0; // monotonic seconds
    int32_t flushInterval = 10;
    bool asynchronous = false;
    bool includePrefix = true;

protected:
    ALogOutlet() = default;
    // Several logging threads may write one outlet at once: every outlet
    // serialises its own writes, so lines never interleave.
    std::mutex outletLock_;
    // True when the time-driven flush is due now (and moves the next one on).
    bool flushDue();
    bool flushDue(int64_t now);
};

class CFILELogOutlet : public ALogOutlet {
public:
    // colourMode: 0 none, 1 colour, 2 colour when the stream is a terminal.
    CFILELogOutlet(FILE* stream, const std::string& name, bool closeOnDestroy, int colourMode);
    ~CFILELogOutlet() override;
    std::string description() override { return name_; }
    void write(int level, const BlogMessage& message) override;
    void flush() override;
    bool coloured() const { return coloured_; }

private:
    FILE* stream_;
    std::string name_;
    bool closeOnDestroy_;
    bool coloured_;
};

class CSyslogLogOutlet : public ALogOutlet {
public:
    CSyslogLogOutlet() { asynchronous = true; }
    std::string description() override { return "syslog"; }
    void write(int level, const BlogMessage& message) override;
    static int priorityOf(int level);
};

class CPathLogOutlet : public ALogOutlet {
public:
    // Throws std::runtime_error when the file cannot be opened. Files are
    // created 0600, or 0640 with their group set to fileGroup when one is given.
    CPathLogOutlet(const std::string& path, bool append, int colourMode, gid_t fileGroup = static_cast<gid_t>(-1));
    ~CPathLogOutlet() override;
    std::string description() override;
    void write(int level, const BlogMessage& message) override;
    void flush() override;
    void checkSizeLimit() override;
    void roll(int64_t size);
    bool isOpen() const { return file_ != nullptr; }

    // The name of numbered copy k of a log file: dir/stem.blogK.ext
    static std::string numberedCopyName(const std::string& path, int k);

    std::string path;
    bool coloured = false;
    int64_t bytesWritten = 0;
    int64_t nextSizeCheckTime = 0;
    int64_t sizeLimit = 2097152000;
    int64_t retainBytes = 0;
    int32_t retainedFiles = 0;
    std::string saveToDirectory;
    int32_t saveToRetainCount = 1;

private:
    bool reopen(const char* mode, bool create);
    int64_t openFileSize();
    FILE* file_ = nullptr;
    gid_t fileGroup_;
};

class CUDPLogOutlet : public ALogOutlet {
public:
    // target is host:port; an IPv6 literal may stand in square brackets.
    static CUDPLogOutlet* create(const std::string& target);
    static void registerFactory();
    static void unregisterFactory();
    ~CUDPLogOutlet() override;
    std::string description() override;
    void write(int level, const BlogMessage& message) override;

    // host:port with both parts present; brackets removed from the host.
    static bool parseHostPort(const std::string& text, std::string& host, uint16_t& port);

private:
    CUDPLogOutlet() { asynchronous = true; }
    bool resolve();
    std::unique_ptr<CUDPSocket> socket_;
    bool resolved_ = false;
    std::string host_;
    uint16_t port_ = 0;
    std::string resolvedAddress_;
};

// Set by CUDPLogOutlet::registerFactory; the configuration makes "udp:" outlets through it.
extern CUDPLogOutlet* (*blogUdpOutletFactory)(const std::string& target);

// Text helpers of the logging library.
namespace blog {
std::string& trim(std::string& text);
int64_t parseSizeWithSuffix(const std::string& text);
void replaceInString(std::string& text, const std::string& pattern, const std::string& replacement, bool all);
uint32_t decimalDigits(uint32_t value);
uint32_t formatPaddedDecimal(uint32_t value, char* out, uint32_t width, char fill);
} // namespace blog
