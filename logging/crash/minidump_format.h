// On-disk layout of the minidump records we write and read (x86-64 Linux).
// All fields are little-endian; records are packed as the format defines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvcrash::md {

// Stored little-endian as the bytes 4d 44 4d 50, so the file begins with the letters in order.
constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;

// Values of Directory::streamType. The writer emits one stream of each kind here except
// kLinuxCpuInfo.
enum StreamType : uint32_t {
    kThreadList = 3,
    kModuleList = 4,
    kMemoryList = 5,
    kException = 6,
    kSystemInfo = 7,
    kLinuxCpuInfo = 0x47670003,
    kLinuxProcStatus = 0x47670004,
    kLinuxMaps = 0x47670009,
};

constexpr uint32_t kCvSignatureElfBuildId = 0x4270454c;  // "BpEL"
constexpr uint32_t kCvSignaturePdb70 = 0x53445352;       // "RSDS"

constexpr uint16_t kArchAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;

// The architecture bit is part of each flag below, so the combined kContextFull is 0x0010000f.
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr uint32_t kContextFloat = kContextAmd64 | 0x8;
constexpr uint32_t kContextFull = kContextControl | kContextInteger | kContextSegments | kContextFloat;

#pragma pack(push, 1)

struct Header {
    uint32_t signature;
    uint32_t version;
    uint32_t streamCount;
    uint32_t streamDirectoryRva;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint64_t flags;
};

// The rva is an offset from the start of the file, not a memory address. Both fields are 0 where
// there is no record, as for a module without a build id.
struct Location {
    uint32_t dataSize;
    uint32_t rva;
};

struct Directory {
    uint32_t streamType;
    Location location;
};

// start is an address in the dumped process; memory tells where the copied bytes lie in the file.
struct MemoryDescriptor {
    uint64_t start;
    Location memory;
};

struct Thread {
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MemoryDescriptor stack;
    Location context;
};

struct FixedFileInfo {
    uint32_t fields[13];
};

// Packing matters here: reserved0 sits at offset 92, which 8-byte alignment would move to 96,
// breaking the 108-byte stride of the module list.
struct Module {
    uint64_t baseOfImage;
    uint32_t sizeOfImage;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint32_t moduleNameRva;
    FixedFileInfo versionInfo;
    Location cvRecord;
    Location miscRecord;
    uint64_t reserved0;
    uint64_t reserved1;
};

struct Exception {
    uint32_t exceptionCode;
    uint32_t exceptionFlags;
    uint64_t exceptionRecord;
    uint64_t exceptionAddress;
    uint32_t numberParameters;
    uint32_t unusedAlignment;
    uint64_t exceptionInformation[15];
};

struct ExceptionStream {
    uint32_t threadId;
    uint32_t alignment;
    Exception exception;
    Location threadContext;
};

struct SystemInfo {
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t numberOfProcessors;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    // A bare offset without a size, since the text it points to starts with its own length.
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved2;
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedCpuFeatures;
};

struct Uint128 {
    uint64_t low;
    uint64_t high;
};

// The writer copies registers by name, as the order here (rax, rcx, rdx, rbx) is not that of
// ucontext. Fields it has no value for stay zero.
struct ContextAmd64 {
    uint64_t homes[6];
    uint32_t contextFlags;
    uint32_t mxCsr;
    uint16_t cs, ds, es, fs, gs, ss;
    uint32_t eflags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t fltSave[512];  // the FXSAVE area
    Uint128 vectorRegister[26];
    uint64_t vectorControl;
    uint64_t debugControl;
    uint64_t lastBranchToRip;
    uint64_t lastBranchFromRip;
    uint64_t lastExceptionToRip;
    uint64_t lastExceptionFromRip;
};

#pragma pack(pop)

// Records go to disk as raw bytes, so a changed size or offset would shift what follows; these
// checks stop the build instead. For rip, 48 + 8 + 12 + 4 + 48 + 16 * 8 = 248, which is 0xf8.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, rip) == 0xf8);
static_assert(offsetof(ContextAmd64, fltSave) == 0x100);

} // namespace zvcrash::md
