// A small reader of the minidumps we write: checks the header and stream
// directory and decodes the streams the crash handler produces. Every
// offset and size is checked against the file, so any bytes are safe to
// parse.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "logging/crash/minidump_format.h"

namespace zvcrash {

struct DumpThread {
    uint32_t id = 0;
    uint64_t stackStart = 0;
    std::string stack;
    bool hasContext = false;
    md::ContextAmd64 context{};
};

struct DumpModule {
    std::string name;
    uint64_t base = 0;
    uint32_t size = 0;
    std::string buildId;  // lower-case hex; empty when none
};

struct DumpMemory {
    uint64_t start = 0;
    std::string bytes;
};

struct Minidump {
    md::Header header{};
    std::map<uint32_t, md::Location> streams;
    std::vector<DumpThread> threads;
    std::vector<DumpModule> modules;
    std::vector<DumpMemory> memory;
    bool hasException = false;
    md::ExceptionStream exception{};
    bool hasSystemInfo = false;
    md::SystemInfo systemInfo{};
    std::string osVersion;
    std::string maps;
    std::string status;

    // The module whose image holds an address, or null.
    const DumpModule* moduleAt(uint64_t address) const;
};

// False with a reason (text "MinidumpReader -- ...") when the bytes are not
// a well-formed dump; the reader never reads outside them.
bool parseMinidump(const std::string& bytes, Minidump& out, std::string& error);

} // namespace zvcrash
