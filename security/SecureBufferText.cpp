// The text form of secure buffers and the per-user master key.
#include "security/SecureBuffer.h"

#include "logging/blog.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <openssl/crypto.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace security {
namespace {

const char kMagic[] = "Kw3=Zp6~";
const char kVersion[] = "10";
const char* const kMasterDescription = "com.zorvan.sec.master";
// Content sizes read from a text are bounded, so a forged size cannot make
// the reader allocate without limit.
constexpr uint64_t kMaxTextContent = 16u << 20;

// No body exists for other element types, so a new one needs its own letter. The letters index the
// table in elementName: 'b' is entry 1, char, and 'k' is entry 10, unsigned char.
template <typename T>
constexpr char elementLetter();
template <>
constexpr char elementLetter<char>() { return 'b'; }
template <>
constexpr char elementLetter<unsigned char>() { return 'k'; }

const char* elementName(char letter)
{
    static const char* const names[] = {"bool", "char", "char16_t", "char32_t", "wchar_t",
                                        "signed char", "short int", "int", "long int", "long long int",
                                        "unsigned char", "unsigned short int", "unsigned int",
                                        "unsigned long int", "unsigned long long int"};
    if (letter >= 'a' && letter <= 'o')
        return names[letter - 'a'];
    return nullptr;
}

// Most significant byte first: 300 in two bytes becomes 0x01 0x2c. Bits above the given width are
// dropped, so the value has to fit.
void putBE(std::string& out, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

template <typename V>
void putLE(V& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Bounds-checked reader; running out is a plain runtime error, which the
// caller turns into "truncated input".
struct Reader {
    const char* p;
    const char* end;
    size_t left() const { return static_cast<size_t>(end - p); }
    const char* take(size_t n)
    {
        // Comparing with the bytes left, instead of computing p + n first, keeps a huge length
        // from overflowing the pointer.
        if (n > left())
            throw std::runtime_error("truncated input");
        const char* at = p;
        p += n;
        return at;
    }
    uint64_t be(int bytes)
    {
        const char* at = take(static_cast<size_t>(bytes));
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | static_cast<unsigned char>(at[i]);
        return v;
    }
};

// Function-local statics are built on first use, so levels can be registered from static
// initialisers of other files. levelTexts is touched with this mutex held.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}
std::map<unsigned char, std::string>& levelTexts()
{
    static std::map<unsigned char, std::string> m;
    return m;
}

// Separate from registryMutex, because check_create_master holds this one while levelText takes
// the other; one shared std::mutex would deadlock.
std::mutex& masterMutex()
{
    static std::mutex m;
    return m;
}

// Creates every missing level of dir with mode 0700.
int makeDirs(const std::string& dir)
{
    if (dir.empty())
        return 0;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t slash = dir.find_last_of('/');
    // The parent is made first; slash > 0 stops the recursion at the root, so for /a/b the order
    // is /a, then /a/b.
    if (slash != std::string::npos && slash > 0) {
        int rc = makeDirs(dir.substr(0, slash));
        if (rc)
            return rc;
    }
    // EEXIST is accepted because another process may create the directory between stat and mkdir.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

std::string parentOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

void writeAll(int fd, const char* p, size_t n)
{
    while (n) {
        // write may take fewer bytes than asked, so the loop advances by the count returned. A
        // result of 0 is reported as EIO instead of looping forever.
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            throw std::system_error(w < 0 ? errno : EIO, std::system_category(), "error creating primary key");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Builds the whole file under a temporary name and gives it the final name only after fsync, so
// another process does not load a half-written key. The caller holds masterMutex, which keeps two
// threads from using the same temporary name, as that name varies only by process id.
void createMasterFile(const std::string& path)
{
    LinuxCrypto master(SameProcess, kMasterDescription, true);
    SecureZeroChars record;
    master.serialize(record);
    std::string temp = path + std::to_string(getpid());
    // O_EXCL and O_NOFOLLOW make open fail on an existing file or link instead of writing the key
    // into it.
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process of the same id that died mid-way.
        unlink(temp.c_str());
        fd = open(temp.c_str(), flags, 0600);
    }
    if (fd < 0)
        throw std::system_error(errno, std::system_category(), "error creating primary key");
    try {
        writeAll(fd, record.data(), record.size());
        if (fsync(fd) != 0)
            throw std::system_error(errno, std::system_category(), "error creating primary key");
        // link never replaces: when another process made the file first, its
        // key is the one everybody uses.
        if (link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::system_category(), "error renaming primary key");
    } catch (...) {
        close(fd);
        unlink(temp.c_str());
        throw;
    }
    close(fd);
    unlink(temp.c_str());
}

// Must be called from inside a catch handler, since it rethrows the current exception. Logic
// errors, std::invalid_argument among them, pass through unchanged; a system_error passes only
// when the key ring is unusable, so that fault is not reported as a bad text. What remains becomes
// invalid_argument.
[[noreturn]] void rethrowRead()
{
    try {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (const std::system_error&) {
        if (!LinuxCrypto::keyRingAvailable())
            throw;
        throw std::invalid_argument("truncated input");
    } catch (...) {
        throw std::invalid_argument("truncated input");
    }
}

} // namespace

bool registerLevelText(unsigned char level, const std::string& text)
{
    std::lock_guard<std::mutex> guard(registryMutex());
    levelTexts()[level] = text;
    return true;
}

std::string levelText(unsigned char level)
{
    std::lock_guard<std::mutex> guard(registryMutex());
    auto it = levelTexts().find(level);
    return it == levelTexts().end() ? std::string() : it->second;
}

void check_create_master()
{
    std::lock_guard<std::mutex> guard(masterMutex());
    std::string path = levelText(SameUser);
    try {
        LinuxCrypto probe(path);
        return;
    } catch (const std::system_error& e) {
        // Only a missing file is replaced; anything else would orphan every
        // text wrapped with the key that is there.
        if (e.code() != std::errc::no_such_file_or_directory || path.empty())
            throw;
    }
    int rc = makeDirs(parentOf(path));
    // A failed directory is logged, not thrown; serialize and deserialize load the master key
    // afterwards and meet the missing file there.
    if (rc != 0) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "Failed to create key file parent directory: %s Error: %d (%s)\n", path.c_str(),
                       rc, std::strerror(rc));
        return;
    }
    createMasterFile(path);
}

// Writes magic, version, element letter and form, then the key part, cipher length, cipher, a zero
// end mark and a 32-byte seal. Form 'n' carries the key's description and the size in the open;
// form 'm' carries the key record and the size encrypted under the master key. Five elements under
// a SameProcess key with a 20-character description take 8 + 2 + 1 + 1 + 2 + 20 + 4 + 4 + 16 + 1 +
// 32 = 91 bytes.
template <typename T>
std::string LinuxSecureBuffer<T>::serialize() const
{
    std::string out;
    if (crypto_->level() != SameProcess)
        check_create_master();
    out.append(kMagic, 8);
    out.append(kVersion, 2);
    out.push_back(elementLetter<T>());
    if (size_ > UINT32_MAX)
        throw std::length_error("secure buffer too large for its text form");
    if (crypto_->level() == SameProcess) {
        out.push_back('n');
        const std::string& d = crypto_->description();
        putBE(out, d.size(), 2);
        out += d;
        putBE(out, size_, 4);
    } else {
        out.push_back('m');
        SecureZeroChars plain;
        SecureZeroChars record;
        crypto_->serialize(record);
        putLE(plain, record.size(), 2);
        plain.insert(plain.end(), record.begin(), record.end());
        putLE(plain, size_, 4);
        // Length prefix, record and size are padded to whole cipher blocks: a 99-byte record gives
        // 2 + 99 + 4 = 105, padded to 112. The prefix lets the reader find the size field in spite
        // of the padding.
        plain.resize(LinuxCrypto::paddedSize(plain.size()), 0);
        std::string wrapped(plain.size(), '\0');
        {
            LinuxCrypto master(levelText(SameUser));
            master.encrypt(plain.data(), plain.size(), wrapped.data());
        }
        putBE(out, wrapped.size(), 4);
        out += wrapped;
    }
    putBE(out, cipher_.size(), 4);
    out.append(reinterpret_cast<const char*>(cipher_.data()), cipher_.size());
    out.push_back('\0');
    // The seal follows the end mark, where a reader of the bare form stops.
    std::string body = std::string(1, static_cast<char>(crypto_->level())) + out;
    // The level byte in body is the mode byte that SecureBuffer::serialize puts in front, so the
    // seal covers the text from its first byte, as deserialize recomputes it.
    unsigned char seal[32];
    crypto_->seal(body.data(), body.size(), seal);
    out.append(reinterpret_cast<const char*>(seal), sizeof seal);
    return out;
}

template <typename T>
SecureBuffer<T> SecureBuffer<T>::deserialize(const std::string& text, unsigned char defaultMode)
{
    if (text.empty())
        return SecureBuffer<T>(defaultMode);
    auto first = static_cast<unsigned char>(text[0]);
    if (first == NoOp)
        return SecureBuffer<T>(reinterpret_cast<const T*>(text.data() + 1), text.size() - 1, NoOp);
    if (first == Obfuscate)
        return SecureBuffer<T>(ObfuscateSecureBuffer<T>::fromScrambled(text.data() + 1, text.size() - 1));
    try {
        Reader in{text.data() + 1, text.data() + text.size()};
        if (std::memcmp(in.take(8), kMagic, 8) != 0)
            throw std::invalid_argument("input not a zorvan secure key");
        if (std::memcmp(in.take(2), kVersion, 2) != 0)
            throw std::invalid_argument("input key incompatible version");
        char type = *in.take(1);
        if (type != elementLetter<T>()) {
            if (const char* name = elementName(type))
                throw std::logic_error(std::string("class type is not the same as serialized buffer type ") + name);
            throw std::invalid_argument("unknown input buffer type");
        }
        char form = *in.take(1);
        std::shared_ptr<LinuxCrypto> crypto;
        uint64_t size = 0;
        if (form == 'm') {
            check_create_master();
            size_t l = static_cast<size_t>(in.be(4));
            // take fails on a length beyond the text before plain is allocated, so l is bounded by
            // the input.
            const char* wrapped = in.take(l);
            SecureZeroChars plain(l);
            {
                LinuxCrypto master(levelText(SameUser));
                master.decrypt(wrapped, l, plain.data());
            }
            size_t n = static_cast<unsigned char>(plain[0]) | static_cast<size_t>(static_cast<unsigned char>(plain[1])) << 8;
            // n comes from decrypted data, so it is checked before the record and the four size
            // bytes behind it are read.
            if (2 + n + 4 > l)
                throw std::runtime_error("truncated input");
            SecureZeroChars record(plain.begin() + 2, plain.begin() + 2 + static_cast<std::ptrdiff_t>(n));
            for (int i = 3; i >= 0; --i)
                size = size << 8 | static_cast<unsigned char>(plain[2 + n + static_cast<size_t>(i)]);
            crypto = std::make_shared<LinuxCrypto>(record);
        } else {
            size_t d = static_cast<size_t>(in.be(2));
            std::string description(in.take(d), d);
            size = in.be(4);
            // Only a key this process holds can decrypt; a text from another
            // process is refused instead of yielding garbage.
            crypto = LinuxCrypto::openProcessKey(description);
        }
        if (size > kMaxTextContent)
            throw std::runtime_error("truncated input");
        size_t c = static_cast<size_t>(in.be(4));
        const char* cipher = in.take(c);
        // End mark and seal: an edited or cut text is refused.
        in.take(1);
        // Counted from the mode byte and including the end mark: in a full text of 92 bytes, 60
        // are sealed and 32 are the seal.
        size_t sealed = static_cast<size_t>(in.p - text.data());
        const char* seal = in.take(32);
        if (in.left() != 0 || text[sealed - 1] != '\0')
            throw std::invalid_argument("secure text failed its integrity check");
        unsigned char expect[32];
        // The seal depends on the key, so it can be checked only once crypto exists; no encrypted
        // buffer is returned before it matches. CRYPTO_memcmp takes the same time wherever the
        // first difference lies.
        crypto->seal(text.data(), sealed, expect);
        if (CRYPTO_memcmp(expect, seal, 32) != 0)
            throw std::invalid_argument("secure text failed its integrity check");
        return SecureBuffer<T>(std::make_unique<LinuxSecureBuffer<T>>(std::move(crypto), size, cipher, c));
    } catch (...) {
        rethrowRead();
    }
}

template std::string LinuxSecureBuffer<char>::serialize() const;
template std::string LinuxSecureBuffer<unsigned char>::serialize() const;
template SecureBuffer<char> SecureBuffer<char>::deserialize(const std::string&, unsigned char);
template SecureBuffer<unsigned char> SecureBuffer<unsigned char>::deserialize(const std::string&, unsigned char);

} // namespace security
