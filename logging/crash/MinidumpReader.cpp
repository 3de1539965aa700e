/*
 * Parses the bytes of a minidump into a Minidump structure, checking offsets and counts against
 * the file before using them. The reading helper throws on a bad range. The parser first walks the
 * stream directory and records where each stream lies, and only then decodes the types it knows,
 * so a bad directory stops the parse before any list is read. The exceptions end in parseMinidump,
 * which turns them into false and an error text.
 */
#include "logging/crash/MinidumpReader.h"

#include <cstring>
#include <stdexcept>

namespace zvcrash {
namespace {

// Both limits are tested before the loops they guard, so a damaged count cannot cause a very long
// run.
constexpr uint32_t kMaxStreams = 4096;
constexpr uint32_t kMaxEntries = 1u << 16;

// Holds a reference, so the string must outlive this object.
class Bytes {
public:
    explicit Bytes(const std::string& b) : b_(b) {}

    template <typename T>
    T at(uint64_t offset, const char* what) const
    {
        // Filled with memcpy because offset need not be aligned for T.
        T v;
        check(offset, sizeof v, what);
        memcpy(&v, b_.data() + offset, sizeof v);
        return v;
    }
    std::string range(uint64_t offset, uint64_t size, const char* what) const
    {
        check(offset, size, what);
        return b_.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
    }
    std::string range(const md::Location& l, const char* what) const { return range(l.rva, l.dataSize, what); }
    // A length-prefixed UTF-16 text, narrowed (code units above 0xff become '?').
    std::string utf16(uint64_t offset, const char* what) const
    {
        // The prefix counts bytes, not characters, and the text starts four bytes later. A length
        // of 4 with the bytes 41 00 ac 20 gives 0x0041 and 0x20ac, so the result is "A?".
        uint32_t bytes = at<uint32_t>(offset, what);
        if (bytes % 2 != 0)
            fail(what, "odd string length");
        std::string raw = range(offset + 4, bytes, what);
        std::string out;
        out.reserve(bytes / 2);
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
            uint16_t c = static_cast<uint16_t>(static_cast<unsigned char>(raw[i]) |
                                               (static_cast<unsigned char>(raw[i + 1]) << 8));
            out += c <= 0xff ? static_cast<char>(c) : '?';
        }
        return out;
    }
    [[noreturn]] static void fail(const char* what, const char* why)
    {
        throw std::runtime_error(std::string("MinidumpReader -- ") + what + " -- " + why);
    }

private:
    void check(uint64_t offset, uint64_t size, const char* what) const
    {
        // Written as a subtraction so that a huge size cannot wrap a sum. With 100 bytes, offset
        // 96 and size 8, the second test is 8 > 4 and the read fails.
        if (offset > b_.size() || size > b_.size() - offset)
            fail(what, "outside the file");
    }
    const std::string& b_;
};

std::string hex(const std::string& raw)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void readThreads(const Bytes& b, const md::Location& l, Minidump& out)
{
    uint32_t n = b.at<uint32_t>(l.rva, "thread list");
    // The list is a four-byte count followed by fixed-size records. The 64-bit product cannot
    // wrap, and the leading 4 also rejects a stream too short for the count itself.
    if (n > kMaxEntries || 4 + uint64_t(n) * sizeof(md::Thread) > l.dataSize)
        Bytes::fail("thread list", "bad count");
    for (uint32_t i = 0; i < n; ++i) {
        auto t = b.at<md::Thread>(l.rva + 4 + uint64_t(i) * sizeof(md::Thread), "thread");
        DumpThread dt;
        dt.id = t.threadId;
        dt.stackStart = t.stack.start;
        dt.stack = b.range(t.stack.memory, "thread stack");
        // A context smaller than the structure is not an error; the thread is kept without one.
        if (t.context.dataSize >= sizeof(md::ContextAmd64)) {
            dt.context = b.at<md::ContextAmd64>(t.context.rva, "thread context");
            dt.hasContext = true;
        }
        out.threads.push_back(std::move(dt));
    }
}

void readModules(const Bytes& b, const md::Location& l, Minidump& out)
{
    uint32_t n = b.at<uint32_t>(l.rva, "module list");
    if (n > kMaxEntries || 4 + uint64_t(n) * sizeof(md::Module) > l.dataSize)
        Bytes::fail("module list", "bad count");
    for (uint32_t i = 0; i < n; ++i) {
        auto m = b.at<md::Module>(l.rva + 4 + uint64_t(i) * sizeof(md::Module), "module");
        DumpModule dm;
        dm.base = m.baseOfImage;
        dm.size = m.sizeOfImage;
        dm.name = b.utf16(m.moduleNameRva, "module name");
        // A record under four bytes has no signature and is skipped. An ELF record keeps all bytes
        // after the signature; a PDB70 record needs 24 bytes and keeps 16 of them, giving 32 hex
        // digits. Other signatures set no build id.
        if (m.cvRecord.dataSize >= 4) {
            std::string cv = b.range(m.cvRecord, "module build id");
            uint32_t sig;
            memcpy(&sig, cv.data(), 4);
            if (sig == md::kCvSignatureElfBuildId)
                dm.buildId = hex(cv.substr(4));
            else if (sig == md::kCvSignaturePdb70 && cv.size() >= 24)
                dm.buildId = hex(cv.substr(4, 16));
        }
        out.modules.push_back(std::move(dm));
    }
}

void readMemory(const Bytes& b, const md::Location& l, Minidump& out)
{
    uint32_t n = b.at<uint32_t>(l.rva, "memory list");
    if (n > kMaxEntries || 4 + uint64_t(n) * sizeof(md::MemoryDescriptor) > l.dataSize)
        Bytes::fail("memory list", "bad count");
    for (uint32_t i = 0; i < n; ++i) {
        auto d = b.at<md::MemoryDescriptor>(l.rva + 4 + uint64_t(i) * sizeof(md::MemoryDescriptor), "memory range");
        out.memory.push_back({d.start, b.range(d.memory, "memory bytes")});
    }
}

} // namespace

const DumpModule* Minidump::moduleAt(uint64_t address) const
{
    // Subtracting after the lower test avoids overflow in base + size. The end is excluded: base
    // 0x1000 with size 0x200 matches 0x11ff but not 0x1200. The first match wins, and the pointer
    // refers into modules, so it must not outlive that container.
    for (const DumpModule& m : modules)
        if (address >= m.base && address - m.base < m.size)
            return &m;
    return nullptr;
}

bool parseMinidump(const std::string& bytes, Minidump& out, std::string& error)
{
    // Old contents are dropped first. After a failure out may hold a partly filled result; error
    // is written only in that case.
    out = Minidump();
    try {
        Bytes b(bytes);
        out.header = b.at<md::Header>(0, "header");
        if (out.header.signature != md::kSignature || (out.header.version & 0xffff) != md::kVersion)
            Bytes::fail("header", "not a minidump");
        if (out.header.streamCount > kMaxStreams)
            Bytes::fail("header", "too many streams");
        for (uint32_t i = 0; i < out.header.streamCount; ++i) {
            auto d = b.at<md::Directory>(out.header.streamDirectoryRva + uint64_t(i) * sizeof(md::Directory),
                                         "stream directory");
            // The returned copy is unused; the call is there for its bounds check, so the decoding
            // below starts from locations inside the file.
            b.range(d.location, "stream");
            if (!out.streams.emplace(d.streamType, d.location).second)
                Bytes::fail("stream directory", "stream listed twice");
        }
        for (const auto& [type, loc] : out.streams) {
            switch (type) {
            case md::kThreadList: readThreads(b, loc, out); break;
            case md::kModuleList: readModules(b, loc, out); break;
            case md::kMemoryList: readMemory(b, loc, out); break;
            case md::kException:
                if (loc.dataSize < sizeof(md::ExceptionStream))
                    Bytes::fail("exception", "too short");
                out.exception = b.at<md::ExceptionStream>(loc.rva, "exception");
                out.hasException = true;
                break;
            case md::kSystemInfo:
                if (loc.dataSize < sizeof(md::SystemInfo))
                    Bytes::fail("system info", "too short");
                out.systemInfo = b.at<md::SystemInfo>(loc.rva, "system info");
                // The text has its own offset and need not lie within this stream, so utf16 checks
                // its range separately.
                out.osVersion = b.utf16(out.systemInfo.csdVersionRva, "os version");
                out.hasSystemInfo = true;
                break;
            case md::kLinuxMaps: out.maps = b.range(loc, "maps"); break;
            case md::kLinuxProcStatus: out.status = b.range(loc, "status"); break;
            default: break;
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

} // namespace zvcrash
