/*
 * Writes a minidump of the running process to a file descriptor, using system calls and static
 * buffers. writeMinidump lays down the header and an empty directory, then appends the streams
 * through Writer, which returns the offset of what it wrote; those offsets fill the directory,
 * which is written over the placeholder last. captureOtherThreads signals the other threads and
 * waits for their registers, and stackRange picks the part of each stack to copy. The scratch
 * buffers and module tables are global, so two dumps must not overlap. noteProcessArgsArea has to
 * run beforehand for stackRange to cut out the argument and environment strings.
 */
#include "logging/crash/MinidumpWriter.h"

#include "logging/crash/minidump_format.h"

#include <atomic>
#include <cerrno>
#include <cpuid.h>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

namespace zvcrash {
namespace {

// Must equal the number of directory entries writeMinidump fills: it sizes the array there, and
// the final check compares against it.
constexpr uint32_t kStreamCount = 7;
constexpr size_t kMaxModules = 512;
constexpr size_t kPathPool = 64 * 1024;
constexpr size_t kMaxBuildId = 64;
// Counts the other threads only; writeMinidump keeps one more slot for the crashing one. Threads
// past the limit are not captured.
constexpr size_t kMaxThreads = 256;
constexpr int kCaptureWaitMs = 1000;
// Installed only while a dump is written, so it takes nothing from anyone.
const int kCaptureSignal = SIGRTMIN + 12;

// One ELF image found in the maps. The path is a slice of gPaths without a terminator, so
// pathOffset is useless without pathLength. A buildIdLength of 0 means no id was found.
struct ModuleInfo {
    uint64_t start;
    uint64_t end;
    uint64_t inode;
    uint32_t pathOffset;
    uint32_t pathLength;
    uint8_t buildId[kMaxBuildId];
    uint32_t buildIdLength;
};

// Static state: the handler runs once per process, under its guard.
ModuleInfo gModules[kMaxModules];
size_t gModuleCount;
char gPaths[kPathPool];
size_t gPathsUsed;
// Scratch for writeMemory and copyFile, good only until the next piece. Its size equals the
// 65536-byte limit of the pipe fallback in readOwnMemory, so a full piece still gets through
// there.
char gIo[64 * 1024];
// In use by forEachMapping during a walk; a callback that started a second walk would overwrite
// the line it is looking at.
char gLine[4096];
// Start and end of the argument and environment strings; never dumped.
uint64_t gArgsStart;
uint64_t gArgsEnd;

// Reads our own memory without faulting: unmapped or unreadable pages give
// false instead of a second signal.
bool readOwnMemory(uint64_t addr, void* out, size_t n)
{
    iovec local{out, n};
    iovec remote{reinterpret_cast<void*>(addr), n};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    // A short count is a failure too. The output may then be partly filled, which is why
    // writeMemory clears the piece.
    if (got == static_cast<ssize_t>(n))
        return true;
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
        // Fallback where the call is filtered: the kernel copies through a
        // pipe and reports EFAULT for bad addresses.
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        // Nothing reads the pipe until the write returns, so n is held to 64 KiB, the default
        // capacity of a pipe; a larger write would block.
        bool ok = n <= 65536 && write(p[1], reinterpret_cast<void*>(addr), n) == static_cast<ssize_t>(n) &&
                  read(p[0], out, n) == static_cast<ssize_t>(n);
        close(p[0]);
        close(p[1]);
        return ok;
    }
    return false;
}

// Appends with pwrite at its own offset, so the descriptor must be seekable and its file position
// does not matter. Errors are sticky: ok_ drops to false, writing goes on, and writeMinidump
// checks once at the end.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}

    bool ok() const { return ok_; }
    // Offsets in the format are 32 bits wide, so the result is exact only while the file stays
    // below 4 GiB.
    uint32_t pos() const { return static_cast<uint32_t>(pos_); }

    // The alignment may be at most 16, the size of zeros. At position 20 with a = 16 the pad is
    // (16 - 4) % 16 = 12; the outer modulo gives 0 when the position is already aligned.
    void align(size_t a)
    {
        static const char zeros[16] = {};
        size_t pad = (a - pos_ % a) % a;
        if (pad)
            write(zeros, pad);
    }
    // Returns the offset where the data begins, which callers store as an rva. A partial write is
    // continued from where it stopped.
    uint32_t write(const void* data, size_t n)
    {
        uint32_t at = pos();
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(pos_));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok_ = false;
                return at;
            }
            p += w;
            n -= static_cast<size_t>(w);
            pos_ += static_cast<uint64_t>(w);
        }
        return at;
    }
    // Overwrites bytes already laid down and leaves pos_ alone, so later appends are not
    // disturbed.
    void writeAt(uint32_t at, const void* data, size_t n)
    {
        if (::pwrite(fd_, data, n, at) != static_cast<ssize_t>(n))
            ok_ = false;
    }
    // Copies memory of this process; unreadable pieces become zeros.
    uint32_t writeMemory(uint64_t addr, uint64_t n)
    {
        // One bad page zeroes its whole piece of up to 64 KiB. The count written stays n, so the
        // size recorded for the stack still holds.
        uint32_t at = pos();
        while (n > 0) {
            size_t chunk = n < sizeof gIo ? static_cast<size_t>(n) : sizeof gIo;
            if (!readOwnMemory(addr, gIo, chunk))
                memset(gIo, 0, chunk);
            write(gIo, chunk);
            addr += chunk;
            n -= chunk;
        }
        return at;
    }
    // A length-prefixed UTF-16 text; bytes above 0x7f are widened unchanged.
    uint32_t writeString(const char* s, size_t n)
    {
        // The prefix counts bytes without the terminator: "abc" gives 6, then three units and a
        // nul, 12 bytes in all. The returned offset is that of the prefix, after the padding.
        align(4);
        uint32_t at = pos();
        uint32_t bytes = static_cast<uint32_t>(n * 2);
        write(&bytes, 4);
        uint16_t buf[256];
        size_t i = 0;
        while (i < n) {
            size_t k = 0;
            for (; k < 256 && i < n; ++k, ++i)
                buf[k] = static_cast<unsigned char>(s[i]);
            write(buf, k * 2);
        }
        uint16_t nul = 0;
        write(&nul, 2);
        return at;
    }
    // Copies a file such as /proc/self/maps; its size.
    uint32_t copyFile(const char* path, uint32_t& size)
    {
        // The size is counted while reading, as /proc files do not report it beforehand. If the
        // file cannot be opened, size stays 0 and ok_ is untouched, so the dump goes on with an
        // empty stream.
        uint32_t at = pos();
        size = 0;
        int in = ::open(path, O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return at;
        for (;;) {
            ssize_t r = ::read(in, gIo, sizeof gIo);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            write(gIo, static_cast<size_t>(r));
            size += static_cast<uint32_t>(r);
        }
        ::close(in);
        return at;
    }

private:
    int fd_;
    uint64_t pos_ = 0;
    bool ok_ = true;
};

// Takes lower-case digits only, as the maps file prints them, and leaves p on the first other
// character. Without a digit it returns 0 and p does not move.
uint64_t parseHex(const char*& p, const char* end)
{
    uint64_t v = 0;
    while (p < end) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            break;
        v = v * 16 + static_cast<uint64_t>(d);
        ++p;
    }
    return v;
}

uint64_t parseDec(const char*& p, const char* end)
{
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9')
        v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    return v;
}

// The path points into the line buffer and has no terminator, so it is good only during the
// callback. Anonymous mappings have a pathLength of 0.
struct MapsLine {
    uint64_t start, end, offset, inode;
    const char* path;
    size_t pathLength;
};

// A line "7f10-7f30 r-xp 00002000 08:01 1234 /lib/x" gives start 0x7f10, end 0x7f30, offset 0x2000
// and inode 1234, which is decimal unlike the others. The rest of the line is the path, blanks
// included.
bool parseMapsLine(const char* p, const char* end, MapsLine& m)
{
    m.start = parseHex(p, end);
    if (p >= end || *p++ != '-')
        return false;
    m.end = parseHex(p, end);
    while (p < end && *p == ' ')
        ++p;
    while (p < end && *p != ' ')  // perms
        ++p;
    while (p < end && *p == ' ')
        ++p;
    m.offset = parseHex(p, end);
    while (p < end && *p == ' ')
        ++p;
    while (p < end && *p != ' ')  // device
        ++p;
    while (p < end && *p == ' ')
        ++p;
    m.inode = parseDec(p, end);
    while (p < end && *p == ' ')
        ++p;
    m.path = p;
    m.pathLength = static_cast<size_t>(end - p);
    return m.end > m.start;
}

// Calls fn for every line of /proc/self/maps, read in pieces.
template <typename Fn>
void forEachMapping(Fn fn)
{
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    size_t used = 0;
    bool skipping = false;  // a line longer than the buffer is ignored
    for (;;) {
        ssize_t r = ::read(fd, gLine + used, sizeof gLine - used);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        used += static_cast<size_t>(r);
        size_t begin = 0;
        for (size_t i = 0; i < used; ++i) {
            if (gLine[i] != '\n')
                continue;
            MapsLine m;
            if (!skipping && parseMapsLine(gLine + begin, gLine + i, m))
                fn(m);
            skipping = false;
            begin = i + 1;
        }
        // A full buffer without a newline: drop it and ignore everything up to the next newline.
        // Without the reset the next read would ask for 0 bytes, and its result would look like
        // the end of the file.
        if (begin == 0 && used == sizeof gLine) {
            skipping = true;
            used = 0;
        } else {
            // Moves the unfinished line to the front, where the next read completes it.
            memmove(gLine, gLine + begin, used - begin);
            used -= begin;
        }
    }
    ::close(fd);
}

// The GNU build id from the program headers of an image mapped at base.
uint32_t readBuildId(uint64_t base, uint8_t* out)
{
    Elf64_Ehdr eh;
    // The header count is limited to 64 because ph below is a fixed array of that many.
    if (!readOwnMemory(base, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 64)
        return 0;
    Elf64_Phdr ph[64];
    if (!readOwnMemory(base + eh.e_phoff, ph, eh.e_phnum * sizeof(Elf64_Phdr)))
        return 0;
    // The load bias: where the segment at file offset 0 landed.
    uint64_t firstVaddr = UINT64_MAX;
    for (int i = 0; i < eh.e_phnum; ++i)
        if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr < firstVaddr)
            firstVaddr = ph[i].p_vaddr & ~static_cast<uint64_t>(0xfff);
    if (firstVaddr == UINT64_MAX)
        return 0;
    // An image linked and mapped at 0x400000 gets bias 0; a position-independent one linked at 0
    // gets its base as the bias.
    uint64_t bias = base - firstVaddr;
    for (int i = 0; i < eh.e_phnum; ++i) {
        if (ph[i].p_type != PT_NOTE)
            continue;
        uint64_t at = bias + ph[i].p_vaddr;
        uint64_t end = at + ph[i].p_memsz;
        // A note is a 12-byte header, then name and descriptor, each padded to 4 bytes: with a
        // 4-byte name and a 20-byte id the next note is 36 bytes on. The header alone moves the
        // position forward, so the loop ends even when both sizes are 0.
        while (at + sizeof(Elf64_Nhdr) <= end) {
            Elf64_Nhdr nh;
            if (!readOwnMemory(at, &nh, sizeof nh))
                break;
            uint64_t nameSize = (nh.n_namesz + 3u) & ~3u;
            uint64_t descSize = (nh.n_descsz + 3u) & ~3u;
            uint64_t desc = at + sizeof nh + nameSize;
            char name[4];
            // The name size of 4 includes the nul of "GNU", which memcmp compares too. The upper
            // limit on the descriptor keeps the copy within the buildId array.
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && readOwnMemory(at + sizeof nh, name, 4) &&
                memcmp(name, "GNU", 4) == 0 && nh.n_descsz > 0 && nh.n_descsz <= kMaxBuildId)
                return readOwnMemory(desc, out, nh.n_descsz) ? nh.n_descsz : 0;
            at = desc + descSize;
        }
    }
    return 0;
}

// Fills gModules with one entry per image. Mappings of one file at 0x1000-0x2000 and 0x2000-0x5000
// give a single module from 0x1000 to 0x5000. Images that no longer fit the table or the path pool
// are left out.
void collectModules()
{
    gModuleCount = 0;
    gPathsUsed = 0;
    ModuleInfo* current = nullptr;
    forEachMapping([&](const MapsLine& m) {
        // Later mappings of the same file extend its image.
        if (current && m.inode == current->inode && m.pathLength == current->pathLength &&
            memcmp(m.path, gPaths + current->pathOffset, m.pathLength) == 0) {
            current->end = m.end;
            return;
        }
        // A mapping that does not continue the image ends it, even an anonymous one in between.
        current = nullptr;
        // An image begins with its ELF header, so only a mapping at file offset 0 can open a
        // module.
        if (m.offset != 0 || m.pathLength == 0 || m.path[0] != '/' || m.inode == 0)
            return;
        if (gModuleCount == kMaxModules || gPathsUsed + m.pathLength > kPathPool)
            return;
        char magic[4];
        if (!readOwnMemory(m.start, magic, 4) || memcmp(magic, ELFMAG, SELFMAG) != 0)
            return;
        ModuleInfo& mod = gModules[gModuleCount++];
        mod.start = m.start;
        mod.end = m.end;
        mod.inode = m.inode;
        mod.pathOffset = static_cast<uint32_t>(gPathsUsed);
        mod.pathLength = static_cast<uint32_t>(m.pathLength);
        // Copied because m.path points into gLine, which the next read overwrites, while the
        // comparison above and the module list still need the path.
        memcpy(gPaths + gPathsUsed, m.path, m.pathLength);
        gPathsUsed += m.pathLength;
        mod.buildIdLength = 0;
        current = &mod;
    });
    for (size_t i = 0; i < gModuleCount; ++i)
        gModules[i].buildIdLength = readBuildId(gModules[i].start, gModules[i].buildId);
}

// Registers not copied here, such as the debug registers, stay zero. With a null uc everything but
// contextFlags does.
void fillContext(md::ContextAmd64& c, const ucontext_t* uc)
{
    memset(&c, 0, sizeof c);
    c.contextFlags = md::kContextFull;
    if (!uc)
        return;
    const greg_t* g = uc->uc_mcontext.gregs;
    c.rax = static_cast<uint64_t>(g[REG_RAX]);
    c.rbx = static_cast<uint64_t>(g[REG_RBX]);
    c.rcx = static_cast<uint64_t>(g[REG_RCX]);
    c.rdx = static_cast<uint64_t>(g[REG_RDX]);
    c.rsi = static_cast<uint64_t>(g[REG_RSI]);
    c.rdi = static_cast<uint64_t>(g[REG_RDI]);
    c.rbp = static_cast<uint64_t>(g[REG_RBP]);
    c.rsp = static_cast<uint64_t>(g[REG_RSP]);
    c.r8 = static_cast<uint64_t>(g[REG_R8]);
    c.r9 = static_cast<uint64_t>(g[REG_R9]);
    c.r10 = static_cast<uint64_t>(g[REG_R10]);
    c.r11 = static_cast<uint64_t>(g[REG_R11]);
    c.r12 = static_cast<uint64_t>(g[REG_R12]);
    c.r13 = static_cast<uint64_t>(g[REG_R13]);
    c.r14 = static_cast<uint64_t>(g[REG_R14]);
    c.r15 = static_cast<uint64_t>(g[REG_R15]);
    c.rip = static_cast<uint64_t>(g[REG_RIP]);
    c.eflags = static_cast<uint32_t>(g[REG_EFL]);
    // One 64-bit slot packs cs, gs and fs from the low end, 16 bits each: 0x002b000000000033 gives
    // cs 0x33, gs 0 and fs 0. The top 16 bits are not copied.
    uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    c.cs = static_cast<uint16_t>(csgsfs & 0xffff);
    c.gs = static_cast<uint16_t>((csgsfs >> 16) & 0xffff);
    c.fs = static_cast<uint16_t>((csgsfs >> 32) & 0xffff);
    // When present, this is the 512-byte FXSAVE image, the layout fltSave expects, so it is copied
    // whole.
    if (uc->uc_mcontext.fpregs) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == 512);
        memcpy(c.fltSave, uc->uc_mcontext.fpregs, 512);
        c.mxCsr = uc->uc_mcontext.fpregs->mxcsr;
    }
}

// The range of stack to save: from below the stack pointer (the red zone)
// to the top of its mapping, at most kMaxStackBytes. After an overflow the
// pointer sits in the guard page, below the mapping.
void stackRange(uint64_t sp, uint64_t cap, uint64_t& start, uint64_t& size)
{
    // hi stays 0 until a mapping is chosen and then stops further matches. The maps are sorted by
    // address, so the first one that holds sp or starts within 64 KiB above it is the nearest.
    uint64_t lo = 0, hi = 0;
    forEachMapping([&](const MapsLine& m) {
        if (hi != 0)
            return;
        if (sp >= m.start && sp < m.end) {
            lo = m.start;
            hi = m.end;
        } else if (m.start > sp && m.start - sp <= 64 * 1024) {
            lo = m.start;
            hi = m.end;
        }
    });
    // No mapping near sp, as with a wrecked pointer: size 0 makes writeMemory write nothing, and
    // the thread still keeps its registers.
    if (hi == 0) {
        start = sp;
        size = 0;
        return;
    }
    // The x86-64 System V ABI lets leaf functions use 128 bytes below rsp without moving it.
    start = sp >= 128 ? sp - 128 : 0;
    if (start < lo)
        start = lo;
    start &= ~static_cast<uint64_t>(15);
    if (start < lo)
        start = lo;
    // With start 0x10000, hi 0x90000 and cap 0x40000 the end is 0x50000.
    uint64_t end = hi - start > cap ? start + cap : hi;
    // The main thread's stack ends in the command line and environment.
    if (gArgsStart != 0 && end > gArgsStart && start < gArgsEnd)
        end = start < gArgsStart ? gArgsStart : start;
    // If start already lies within the argument and environment strings, end was set to start and
    // the size is 0.
    size = end - start;
}

// Also steps over the dot behind the number, so three calls on "5.15.0-91" give 5, 15 and 0. The
// text must be nul-terminated, as there is no end pointer.
uint32_t parseVersionPart(const char*& p)
{
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    if (*p == '.')
        ++p;
    return v;
}

// Other threads report their registers from a signal handler of their own
// and then stay parked there until the process ends.
constexpr int kRequested = 1;
// Stored only after the context is complete, so whoever loads this value may read the context.
constexpr int kCaptured = 2;

// Shared between two threads: captureOtherThreads sets tid and requests, the signalled thread
// fills in its own context. State 0 marks a thread that could not be signalled.
struct OtherThread {
    pid_t tid;
    std::atomic<int> state;
    md::ContextAmd64 context;
};

OtherThread gOthers[kMaxThreads];
std::atomic<size_t> gOtherCount;

// Runs on the signalled thread, which finds its slot by its thread id. Parking there keeps its
// stack as it was at capture while writeMinidump copies it. A thread without a requested slot
// simply returns.
void captureHandler(int, siginfo_t*, void* ucv)
{
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const size_t n = gOtherCount.load();
    for (size_t i = 0; i < n; ++i) {
        if (gOthers[i].tid != self || gOthers[i].state.load() != kRequested)
            continue;
        fillContext(gOthers[i].context, static_cast<const ucontext_t*>(ucv));
        gOthers[i].state.store(kCaptured);
        for (;;) {
            timespec ts{1, 0};
            nanosleep(&ts, nullptr);
        }
    }
}

// Returns the number of slots, not of captured threads, so the caller must look at each state.
size_t captureOtherThreads(pid_t crashing)
{
    gOtherCount.store(0);
    int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    size_t n = 0;
    // The directory is read with getdents64 into this buffer because opendir would allocate.
    alignas(8) char buf[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            const char* name = buf + off + 19;  // d_name of linux_dirent64
            // The record length is at offset 16, behind two 8-byte fields; it takes 2 bytes and
            // the type 1, which puts the name at 19.
            unsigned short reclen;
            memcpy(&reclen, buf + off + 16, sizeof reclen);
            off += reclen;
            const char* p = name;
            uint64_t tid = parseDec(p, name + 16);
            // Drops "." and "..", which do not start with a digit, the crashing thread, and what
            // no longer fits the table.
            if (p == name || *p != '\0' || tid == 0 || static_cast<pid_t>(tid) == crashing || n == kMaxThreads)
                continue;
            gOthers[n].tid = static_cast<pid_t>(tid);
            gOthers[n].state.store(kRequested);
            ++n;
        }
    }
    ::close(dir);
    // Published only once the slots are filled, so the handler does not walk a half-built list.
    gOtherCount.store(n);
    if (n == 0)
        return 0;
    // SA_ONSTACK uses the thread's alternate stack if it has one, and the full mask keeps other
    // blockable signals from running on a parked thread.
    struct sigaction sa{};
    sa.sa_sigaction = captureHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(kCaptureSignal, &sa, nullptr);
    const pid_t pid = getpid();
    // When tgkill fails, for instance because the thread has ended since the listing, state 0
    // keeps the wait below from counting it.
    for (size_t i = 0; i < n; ++i)
        if (syscall(SYS_tgkill, pid, gOthers[i].tid, kCaptureSignal) != 0)
            gOthers[i].state.store(0);
    // Threads that block the signal never answer; they are left out.
    for (int waited = 0; waited < kCaptureWaitMs; ++waited) {
        size_t pending = 0;
        for (size_t i = 0; i < n; ++i)
            pending += gOthers[i].state.load() == kRequested ? 1 : 0;
        if (pending == 0)
            break;
        // Up to 1000 rounds of 1 ms; the loop ends early once no slot is still requested.
        timespec ts{0, 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return n;
}

} // namespace

// If the file cannot be read or the fields are 0, the bounds are not touched, and while gArgsStart
// is 0 stackRange cuts nothing.
void noteProcessArgsArea()
{
    int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[2048];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return;
    buf[n] = '\0';
    // Fields after the command name (which may hold blanks) count from 3.
    const char* p = strrchr(buf, ')');
    // The last parenthesis was taken because the command name may contain some itself.
    if (!p)
        return;
    ++p;
    const char* end = buf + n;
    uint64_t fields[52] = {};
    for (int field = 3; field <= 51 && p < end; ++field) {
        while (p < end && *p == ' ')
            ++p;
        // Field 3 is the state letter, not a number.
        if (field == 3) {
            while (p < end && *p != ' ')
                ++p;
            continue;
        }
        // parseDec would stop at a sign. Only the magnitude is kept, which does not matter for the
        // two addresses used below.
        bool negative = p < end && *p == '-';
        if (negative)
            ++p;
        fields[field] = parseDec(p, end);
        while (p < end && *p != ' ')
            ++p;
    }
    // Fields 48 and 51 are the start of the arguments and the end of the environment, so one range
    // covers both.
    if (fields[48] != 0 && fields[51] > fields[48]) {
        gArgsStart = fields[48];
        gArgsEnd = fields[51];
    }
}

// The crashing thread must be threads[0], because the exception stream borrows its id and context.
// Records that a list points to are written before the list, since their offsets go into it.
bool writeMinidump(int fd, const CrashContext& crash)
{
    Writer w(fd);
    md::Header header{};
    header.signature = md::kSignature;
    header.version = md::kVersion;
    header.streamCount = kStreamCount;
    header.streamDirectoryRva = sizeof header;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    header.timeDateStamp = static_cast<uint32_t>(now.tv_sec);
    w.write(&header, sizeof header);
    md::Directory dir[kStreamCount]{};
    // Zeros for now. The directory takes 7 * 12 = 84 bytes from offset 32 and ends at 116, so the
    // first context starts at 128.
    uint32_t dirRva = w.write(dir, sizeof dir);
    size_t d = 0;

    // Threads: the crashing one first, then those that answered the
    // capture signal. Registers, then stacks.
    static md::Thread threads[kMaxThreads + 1];
    // The array above is static because 257 * 48 = 12336 bytes is a lot for a signal stack.
    size_t threadCount = 0;
    md::ContextAmd64 ctx;
    fillContext(ctx, crash.uc);
    // Comes before any stack is copied, so that parked threads cannot change theirs meanwhile.
    const size_t others = captureOtherThreads(crash.tid);
    for (size_t i = 0; i <= others; ++i) {
        const md::ContextAmd64& c = i == 0 ? ctx : gOthers[i - 1].context;
        if (i > 0 && gOthers[i - 1].state.load() != kCaptured)
            continue;
        w.align(16);
        uint32_t ctxRva = w.write(&c, sizeof c);
        uint64_t stackStart = 0, stackSize = 0;
        stackRange(c.rsp, i == 0 ? kMaxStackBytes : kMaxOtherStackBytes, stackStart, stackSize);
        w.align(16);
        uint32_t stackRva = w.writeMemory(stackStart, stackSize);
        // Threads left out leave no gap, so threadCount may be smaller than others + 1.
        md::Thread& t = threads[threadCount++];
        t = md::Thread{};
        t.threadId = static_cast<uint32_t>(i == 0 ? crash.tid : gOthers[i - 1].tid);
        t.stack.start = stackStart;
        t.stack.memory = {static_cast<uint32_t>(stackSize), stackRva};
        t.context = {sizeof c, ctxRva};
    }
    const md::Thread& thread = threads[0];
    w.align(4);
    uint32_t count = static_cast<uint32_t>(threadCount);
    uint32_t at = w.write(&count, 4);
    w.write(threads, threadCount * sizeof(md::Thread));
    // The size covers the count and the entries: three threads give 4 + 3 * 48 = 148.
    dir[d++] = {md::kThreadList, {static_cast<uint32_t>(4 + threadCount * sizeof(md::Thread)), at}};

    // Memory list: only the stacks. The heap, where secrets live in locked
    // pages, is never written.
    at = w.write(&count, 4);
    // Reuses the descriptors of the thread list, so both lists point at the same bytes and no
    // stack is stored twice.
    for (size_t i = 0; i < threadCount; ++i)
        w.write(&threads[i].stack, sizeof threads[i].stack);
    dir[d++] = {md::kMemoryList, {static_cast<uint32_t>(4 + threadCount * sizeof(md::MemoryDescriptor)), at}};

    md::ExceptionStream ex{};
    ex.threadId = thread.threadId;
    // The signal number and si_code stand in for the exception code and flags. Without siginfo the
    // flags and address stay 0.
    ex.exception.exceptionCode = static_cast<uint32_t>(crash.signo);
    if (crash.info) {
        ex.exception.exceptionFlags = static_cast<uint32_t>(crash.info->si_code);
        ex.exception.exceptionAddress = reinterpret_cast<uint64_t>(crash.info->si_addr);
    }
    ex.threadContext = thread.context;
    at = w.write(&ex, sizeof ex);
    dir[d++] = {md::kException, {sizeof ex, at}};

    // Modules: names and build-id records first, then the list.
    collectModules();
    uint32_t nameRva[kMaxModules];
    uint32_t cvRva[kMaxModules];
    uint32_t cvSize[kMaxModules];
    // The signature is written even for a module without an id, but its location is then left zero
    // in the list. A 20-byte id gives a size of 4 + 20 = 24.
    for (size_t i = 0; i < gModuleCount; ++i) {
        const ModuleInfo& m = gModules[i];
        nameRva[i] = w.writeString(gPaths + m.pathOffset, m.pathLength);
        w.align(4);
        uint32_t sig = md::kCvSignatureElfBuildId;
        cvRva[i] = w.write(&sig, 4);
        w.write(m.buildId, m.buildIdLength);
        cvSize[i] = 4 + m.buildIdLength;
    }
    w.align(4);
    uint32_t moduleCount = static_cast<uint32_t>(gModuleCount);
    at = w.write(&moduleCount, 4);
    for (size_t i = 0; i < gModuleCount; ++i) {
        md::Module mod{};
        mod.baseOfImage = gModules[i].start;
        mod.sizeOfImage = static_cast<uint32_t>(gModules[i].end - gModules[i].start);
        mod.moduleNameRva = nameRva[i];
        if (gModules[i].buildIdLength > 0)
            mod.cvRecord = {cvSize[i], cvRva[i]};
        w.write(&mod, sizeof mod);
    }
    dir[d++] = {md::kModuleList, {static_cast<uint32_t>(4 + gModuleCount * sizeof(md::Module)), at}};

    // System: architecture, processor count, kernel release.
    md::SystemInfo si{};
    si.processorArchitecture = md::kArchAmd64;
    si.platformId = md::kPlatformLinux;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 returns the vendor text in the order ebx, edx, ecx.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        si.vendorId[0] = ebx;
        si.vendorId[1] = edx;
        si.vendorId[2] = ecx;
    }
    // An eax of 0x000906ea gives level 6 (bits 8 to 11) and revision 0xea (the low byte).
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        si.versionInformation = eax;
        si.featureInformation = edx;
        si.processorLevel = static_cast<uint16_t>((eax >> 8) & 0xf);
        si.processorRevision = static_cast<uint16_t>(eax & 0xff);
    }
    // Counts the processors this thread may run on, clamped to 255 for the one-byte field; it
    // stays 0 if the call fails.
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        si.numberOfProcessors = static_cast<uint8_t>(CPU_COUNT(&cpus) > 255 ? 255 : CPU_COUNT(&cpus));
    struct utsname un;
    // Holds release, a blank and version. If uname fails, csdLength stays 0 and the buffer is
    // never read.
    char csd[sizeof un.release + sizeof un.version + 2];
    size_t csdLength = 0;
    if (uname(&un) == 0) {
        const char* p = un.release;
        si.majorVersion = parseVersionPart(p);
        si.minorVersion = parseVersionPart(p);
        si.buildNumber = parseVersionPart(p);
        size_t rl = strnlen(un.release, sizeof un.release);
        size_t vl = strnlen(un.version, sizeof un.version);
        memcpy(csd, un.release, rl);
        csd[rl] = ' ';
        memcpy(csd + rl + 1, un.version, vl);
        csdLength = rl + 1 + vl;
    }
    si.csdVersionRva = w.writeString(csd, csdLength);
    w.align(4);
    at = w.write(&si, sizeof si);
    dir[d++] = {md::kSystemInfo, {sizeof si, at}};

    uint32_t size = 0;
    at = w.copyFile("/proc/self/maps", size);
    // The entry must be filled before the next copyFile, which resets size.
    dir[d++] = {md::kLinuxMaps, {size, at}};
    at = w.copyFile("/proc/self/status", size);
    dir[d++] = {md::kLinuxProcStatus, {size, at}};

    // Until this write the directory in the file holds only zeros, so a dump cut short has no
    // entry pointing at data that was never written.
    w.writeAt(dirRva, dir, sizeof dir);
    return w.ok() && d == kStreamCount;
}

} // namespace zvcrash
