#include "security/LinuxCrypto.h"

#include "logging/blog.h"
#include "misc/util/string_utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <keyutils.h>
#include <map>
#include <mutex>
#include <optional>
#include <gcrypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace security {
namespace {

const char* const kDescPrefix = "com.zorvan.sec.";

[[noreturn]] void throwSystem(const char* what, int err = errno)
{
    throw std::system_error(err, std::system_category(), what);
}

// Process-wide table of the kernel keys this process holds, so that objects
// naming the same key share it and only the last one unlinks it.
struct KeyEntry {
    int32_t id = -1;
    int refs = 0;
};

struct Registry {
    std::mutex mutex;
    pid_t pid = 0;
    std::map<std::pair<unsigned char, std::string>, KeyEntry> keys;

    // A forked child inherits the table but not the process key ring.
    void checkProcess()
    {
        pid_t now = getpid();
        if (pid != now) {
            keys.clear();
            pid = now;
        }
    }
};

Registry& registry()
{
    static Registry* r = new Registry;  // never destroyed: buffers may outlive statics
    return *r;
}

key_serial_t ringOf(unsigned char level)
{
    return level == SameUser ? KEY_SPEC_USER_KEYRING : KEY_SPEC_PROCESS_KEYRING;
}

struct LockedBlock {
    explicit LockedBlock(size_t n) : size(n), p(static_cast<char*>(secure_alloc(n)))
    {
        if (!p)
            throw std::bad_alloc();
        std::memset(p, 0, n);
    }
    ~LockedBlock() { secure_free(p, size); }
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;
    size_t size;
    char* p;
};

void hexBytes(const unsigned char* in, size_t n, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
}

bool unhex(const char* in, size_t nBytes, uint8_t* out)
{
    for (size_t i = 0; i < nBytes; ++i) {
        int hi = hexDigitValue(in[2 * i]);
        int lo = hexDigitValue(in[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

void create_key_iv(char* out, bool strongRandom)
{
    BLOG_TRACE(BC_UTIL, BL_DBG1);
    LockedBlock raw(48);
    get_random(raw.p, 48, strongRandom);
    hexBytes(reinterpret_cast<unsigned char*>(raw.p), 48, out);
}

// Holds the user lock for SameUser keys; nothing for SameProcess keys.
struct LevelLock {
    explicit LevelLock(unsigned char level)
    {
        if (level == SameUser)
            lock.emplace();
    }
    std::optional<UserKeyLock> lock;
};

struct KeyRingProbe {
    bool available = true;
    int error = 0;
};

// Probed once per process (again in a forked child, which may run under
// another seccomp profile); a blocked key ring is logged once.
KeyRingProbe probe()
{
    static std::mutex m;
    static pid_t probedBy = 0;
    static KeyRingProbe result;
    std::lock_guard<std::mutex> guard(m);
    if (probedBy != getpid()) {
        probedBy = getpid();
        result = KeyRingProbe{};
        if (keyctl_get_keyring_ID(KEY_SPEC_PROCESS_KEYRING, 1) < 0) {
            result.available = false;
            result.error = errno;
            if (blogEnabled(BC_UTIL, BL_ERROR))
                blogPrintf(BC_UTIL, BL_ERROR,
                           "kernel key ring not available -- protected secure buffers cannot be used -- %s\n",
                           std::strerror(result.error));
        }
    }
    return result;
}

void requireKeyRing()
{
    KeyRingProbe p = probe();
    if (!p.available)
        throwSystem("kernel key ring not available", p.error);
}

void checkLevel(unsigned char level)
{
    if (level != SameProcess && level != SameUser)
        throw std::invalid_argument("invalid ProtectionLevel");
}

} // namespace

// ---- random bytes ----

void get_random(void* buffer, size_t n, bool strong)
{
    (void)strong;  // the kernel's generator serves both once it is seeded
    if (n > 512)
        throw std::out_of_range("get_random limit 512 exceeded");
    auto* p = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throwSystem("error reading /dev/urandom");
        }
        got += static_cast<size_t>(r);
    }
}

// ---- cipher ----

const char* cipherErrorText(int code)
{
    switch (code) {
    case -1: return "invalid key direction";
    case -2: return "bad key material";
    case -3: return "invalid key instance";
    case -4: return "invalid cipherInit argument";
    case -5: return "invalid cipher instance state";
    case -6: return "input length not multiple of block size";
    case -7: return "invalid parameters";
    case -8: return "invalid iv length";
    case -9: return "incorrect endianess defined";
    case -10: return "invalid alignment defined";
    default: return "unknown error code";
    }
}

namespace {
// libgcrypt's Twofish sets up a key in a few microseconds (nettle's takes
// about fifty), and every buffer read and write sets one up afresh.
void initGcrypt()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P))
            return;
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
        gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
        gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

struct CipherHandle {
    gcry_cipher_hd_t h = nullptr;
    ~CipherHandle()
    {
        if (h)
            gcry_cipher_close(h); // wipes the key schedule
    }
};
} // namespace

void twofishCbc(const char* material, const void* in, size_t n, void* out, bool encrypt)
{
    if (n == 0 || n % 16 != 0)
        throw std::runtime_error(cipherErrorText(-6));
    struct State {
        uint8_t key[32];
        uint8_t iv[16];
    };
    LockedBlock block(sizeof(State));
    auto* st = reinterpret_cast<State*>(block.p);
    if (!unhex(material, 32, st->key))
        throw std::runtime_error(cipherErrorText(-2));
    if (!unhex(material + 64, 16, st->iv))
        throw std::runtime_error(cipherErrorText(-8));
    initGcrypt();
    CipherHandle cipher;
    // The schedule goes to libgcrypt's locked pool when it has room.
    if (gcry_cipher_open(&cipher.h, GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_CBC, GCRY_CIPHER_SECURE) != 0
        && gcry_cipher_open(&cipher.h, GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_CBC, 0) != 0)
        throw std::runtime_error(cipherErrorText(-5));
    if (gcry_cipher_setkey(cipher.h, st->key, sizeof(st->key)) != 0)
        throw std::runtime_error(cipherErrorText(-2));
    if (gcry_cipher_setiv(cipher.h, st->iv, sizeof(st->iv)) != 0)
        throw std::runtime_error(cipherErrorText(-8));
    const gcry_error_t e = encrypt ? gcry_cipher_encrypt(cipher.h, out, n, in, n)
                                   : gcry_cipher_decrypt(cipher.h, out, n, in, n);
    if (e != 0)
        throw std::runtime_error(cipherErrorText(-7));
}

// ---- user lock ----

// The in-process half of the lock: a flag under a mutex, so a waiter can give
// up at its deadline.
struct UserLockState {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;
    int fd = -1;
    pid_t pid = 0;
    std::string path;
};
namespace {
UserLockState& userLockState()
{
    static UserLockState* s = new UserLockState;
    return *s;
}

int openLockFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}
} // namespace

void UserKeyLock::setPath(const std::string& path)
{
    UserLockState& s = userLockState();
    std::unique_lock<std::mutex> lk(s.mutex);
    s.freed.wait(lk, [&] { return !s.held; });
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    s.path = path;
}

std::string UserKeyLock::path()
{
    {
        UserLockState& s = userLockState();
        std::lock_guard<std::mutex> lk(s.mutex);
        if (!s.path.empty())
            return s.path;
    }
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/zvsec-" + std::to_string(geteuid()) + ".lock";
}

UserKeyLock::UserKeyLock()
{
    UserLockState& s = userLockState();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    {
        std::unique_lock<std::mutex> lk(s.mutex);
        if (!s.freed.wait_until(lk, deadline, [&] { return !s.held; }))
            throwSystem("error locking semaphore", ETIMEDOUT);
        s.held = true;
    }
    try {
        // A forked child shares the parent's open file and so its lock: reopen.
        if (s.fd >= 0 && s.pid != getpid()) {
            close(s.fd);
            s.fd = -1;
        }
        if (s.fd < 0) {
            if (blogEnabled(BC_UTIL, BL_DBG1))
                blogPrintf(BC_UTIL, BL_DBG1, "creating SameUser semaphore\n");
            s.fd = openLockFile(s.path.empty() ? path() : s.path);
            if (s.fd < 0)
                throwSystem("error opening semaphore");
            s.pid = getpid();
        }
        for (;;) {
            if (flock(s.fd, LOCK_EX | LOCK_NB) == 0)
                break;
            if (errno != EWOULDBLOCK && errno != EINTR)
                throwSystem("error locking semaphore");
            if (std::chrono::steady_clock::now() >= deadline)
                throwSystem("error locking semaphore", ETIMEDOUT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        release(s);
        throw;
    }
}

void UserKeyLock::release(UserLockState& s)
{
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        s.held = false;
    }
    s.freed.notify_one();
}

UserKeyLock::~UserKeyLock()
{
    UserLockState& s = userLockState();
    flock(s.fd, LOCK_UN);
    release(s);
}

// ---- LinuxCrypto ----

bool LinuxCrypto::keyRingAvailable()
{
    return probe().available;
}

LinuxCrypto::LinuxCrypto(unsigned char level, bool strongRandom)
{
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "constructing LinuxCrypto( ProtectionLevel %c, %d )\n", level ? level : '0',
                   strongRandom ? 1 : 0);
    checkLevel(level);
    requireKeyRing();
    level_ = level;
    create_desc();
    load_init_key(strongRandom);
}

LinuxCrypto::LinuxCrypto(unsigned char level, const std::string& description, bool strongRandom)
{
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "constructing LinuxCrypto( ProtectionLevel %c, \"%s\", %d )\n",
                   level ? level : '0', description.c_str(), strongRandom ? 1 : 0);
    checkLevel(level);
    requireKeyRing();
    level_ = level;
    description_ = description;
    load_init_key(strongRandom);
}

LinuxCrypto::LinuxCrypto(const SecureZeroChars& record)
{
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "constructing LinuxCrypto( SecureZeroChars of size %zu )\n", record.size());
    requireKeyRing();
    deserialize(record);
}

LinuxCrypto::LinuxCrypto(const std::string& keyFilePath)
{
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "constructing LinuxCrypto( \"%s\" )\n", keyFilePath.c_str());
    requireKeyRing();
    int fd = open(keyFilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        int err = S_ISREG(st.st_mode) ? errno : EISDIR;
        close(fd);
        fd = -1;
        errno = err;
    }
    if (fd < 0)
        throwSystem("error opening keyfile");
    try {
        // A record is at most 3 + 65535 + 96 bytes and nothing after it is
        // read, so a huge file never gets its size locked in memory.
        constexpr size_t kMaxRecord = kMinRecordSize + 0xffff;
        SecureZeroChars bytes(std::min(static_cast<size_t>(st.st_size), kMaxRecord));
        ssize_t got = bytes.empty() ? 0 : read(fd, bytes.data(), bytes.size());
        if (got < 0 || static_cast<size_t>(got) != bytes.size())
            throwSystem(("error reading keyfile -- " + keyFilePath).c_str(), got < 0 ? errno : EIO);
        deserialize(bytes);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

LinuxCrypto::LinuxCrypto(OpenTag, const std::string& description)
{
    level_ = SameProcess;
    description_ = description;
}

std::shared_ptr<LinuxCrypto> LinuxCrypto::openProcessKey(const std::string& description)
{
    requireKeyRing();
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.checkProcess();
    auto it = r.keys.find({SameProcess, description});
    if (it == r.keys.end() || it->second.refs <= 0)
        throw std::invalid_argument("input key not available in this process");
    std::shared_ptr<LinuxCrypto> c(new LinuxCrypto(OpenTag{}, description));
    c->keyId_ = it->second.id;
    ++it->second.refs;
    return c;
}

LinuxCrypto::~LinuxCrypto()
{
    remove_key();
}

void LinuxCrypto::create_desc()
{
    BLOG_TRACE(BC_UTIL, BL_DBG1);
    unsigned char raw[16];
    get_random(raw, sizeof raw, false);
    char hex[32];
    hexBytes(raw, sizeof raw, hex);
    description_ = std::string(kDescPrefix) + std::string(hex, sizeof hex);
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "created key description of \"%s\"\n", description_.c_str());
}

void LinuxCrypto::load_init_key(bool strongRandom)
{
    BLOG_TRACE(BC_UTIL, BL_DBG1);
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, level_ == SameUser ? "creating SameUser key\n" : "creating SameProcess key\n");
    LockedBlock material(kMaterialSize);
    create_key_iv(material.p, strongRandom);
    acquire_key(material.p, false);
}

// Finds or creates the kernel key of this object's level and description.
// A missing key is created with the given material; an existing one is
// taken as it is, or with mustMatch only when it holds the same material.
void LinuxCrypto::acquire_key(const char* material, bool mustMatch)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.checkProcess();
    LevelLock lock(level_);
    auto key = std::make_pair(level_, description_);
    auto it = r.keys.find(key);
    int32_t id = -1;
    if (it != r.keys.end() && it->second.refs > 0) {
        id = it->second.id;
    } else {
        long found = keyctl_search(ringOf(level_), "user", description_.c_str(), 0);
        id = found < 0 ? -1 : static_cast<int32_t>(found);
    }
    if (id == -1) {
        key_serial_t added = add_key("user", description_.c_str(), material, kMaterialSize, ringOf(level_));
        if (added < 0)
            throwSystem("error creating key");
        id = added;
    } else if (mustMatch) {
        LockedBlock existing(kMaterialSize);
        int32_t saved = keyId_;
        keyId_ = id;
        try {
            read_key(existing.p, kMaterialSize);
        } catch (...) {
            keyId_ = saved;
            throw;
        }
        keyId_ = saved;
        if (CRYPTO_memcmp(existing.p, material, kMaterialSize) != 0)
            throw std::logic_error("key collision");
    }
    // A user key is also linked into the process key ring, so it lives on
    // while this process uses it even when another process removes it.
    if (level_ == SameUser)
        keyctl_link(id, KEY_SPEC_PROCESS_KEYRING);
    KeyEntry& e = r.keys[key];
    if (e.refs <= 0) {
        e.id = id;
        e.refs = 0;
    }
    ++e.refs;
    keyId_ = id;
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "created key ID %d in %s\n", keyId_,
                   level_ == SameUser ? "user keyring" : "process keyring");
}

void LinuxCrypto::read_key(void* buffer, size_t length) const
{
    BLOG_TRACE(BC_UTIL, BL_DBG1);
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "attempting to read key ID %d\n", keyId_);
    long got = keyctl_read(keyId_, static_cast<char*>(buffer), length);
    if (got >= 0 && static_cast<size_t>(got) >= length)
        return;
    if (got >= 0)
        throwSystem("error reading key (1)", EINVAL);
    if (errno != EACCES)
        throwSystem("error reading key (1)");
    if (keyctl_link(KEY_SPEC_USER_KEYRING, KEY_SPEC_SESSION_KEYRING) < 0)
        throwSystem("error linking keyrings");
    got = keyctl_read(keyId_, static_cast<char*>(buffer), length);
    int err = errno;
    keyctl_unlink(KEY_SPEC_USER_KEYRING, KEY_SPEC_SESSION_KEYRING);
    if (got < 0 || static_cast<size_t>(got) < length)
        throwSystem("error reading key (2)", got < 0 ? err : EINVAL);
}

void LinuxCrypto::remove_key() noexcept
{
    if (keyId_ == -1)
        return;
    try {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        r.checkProcess();
        auto it = r.keys.find({level_, description_});
        bool last = true;
        if (it != r.keys.end() && it->second.id == keyId_) {
            last = --it->second.refs <= 0;
            if (last)
                r.keys.erase(it);
        }
        if (last) {
            if (level_ == SameUser) {
                if (blogEnabled(BC_UTIL, BL_DBG1))
                    blogPrintf(BC_UTIL, BL_DBG1, "Removing user key ID %d\n", keyId_);
                LevelLock lock(level_);
                keyctl_unlink(keyId_, KEY_SPEC_USER_KEYRING);
                keyctl_unlink(keyId_, KEY_SPEC_PROCESS_KEYRING);
            } else {
                if (blogEnabled(BC_UTIL, BL_DBG1))
                    blogPrintf(BC_UTIL, BL_DBG1, "Removing process key ID %d\n", keyId_);
                keyctl_unlink(keyId_, KEY_SPEC_PROCESS_KEYRING);
            }
        }
    } catch (const std::exception& e) {
        // The lock could not be had: the user key stays in the ring.
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "failed to remove key ID %d -- %s\n", keyId_, e.what());
    }
    keyId_ = -1;
}

void LinuxCrypto::encrypt(const void* clear, size_t n, void* out) const
{
    BLOG_TRACE(BC_UTIL, BL_DBG1);
    if (n == 0 || padLength(n) != 0)
        throw std::invalid_argument("clear_bytes must be correctly padded");
    LevelLock lock(level_);
    LockedBlock material(kMaterialSize);
    read_key(material.p, kMaterialSize);
    twofishCbc(material.p, clear, n, out, true);
}

void LinuxCrypto::decrypt(const void* cipher, size_t n, void* out) const
{
    BLOG_TRACE(BC_UTIL, BL_DBG1);
    if (n == 0 || padLength(n) != 0)
        throw std::invalid_argument("cipher_bytes must be multiple of block size");
    LevelLock lock(level_);
    LockedBlock material(kMaterialSize);
    read_key(material.p, kMaterialSize);
    twofishCbc(material.p, cipher, n, out, false);
}

void LinuxCrypto::seal(const void* p, size_t n, unsigned char out[32]) const
{
    static const char label[] = "zv secure text seal";
    LockedBlock material(kMaterialSize);
    LockedBlock derived(EVP_MAX_MD_SIZE);
    {
        LevelLock lock(level_);
        read_key(material.p, kMaterialSize);
    }
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), material.p, static_cast<int>(kMaterialSize), reinterpret_cast<const unsigned char*>(label),
              sizeof label - 1, reinterpret_cast<unsigned char*>(derived.p), &len) ||
        !HMAC(EVP_sha256(), derived.p, static_cast<int>(len), static_cast<const unsigned char*>(p), n, out, &len))
        throw std::runtime_error("cannot seal secure text");
}

void LinuxCrypto::serialize(SecureZeroChars& out) const
{
    BLOG_TRACE(BC_UTIL, BL_DBG1);
    LevelLock lock(level_);
    LockedBlock material(kMaterialSize);
    read_key(material.p, kMaterialSize);
    size_t d = description_.size();
    out.reserve(out.size() + 3 + d + kMaterialSize);
    out.push_back(static_cast<char>(level_));
    out.push_back(static_cast<char>(d & 0xff));
    out.push_back(static_cast<char>((d >> 8) & 0xff));
    out.insert(out.end(), description_.begin(), description_.end());
    out.insert(out.end(), material.p, material.p + kMaterialSize);
}

void LinuxCrypto::deserialize(const SecureZeroChars& record)
{
    BLOG_TRACE(BC_UTIL, BL_DBG1);
    if (record.size() < kMinRecordSize)
        throw std::invalid_argument("input key truncated");
    auto level = static_cast<unsigned char>(record[0]);
    if (level != SameProcess && level != SameUser)
        throw std::invalid_argument("input is not valid key data");
    size_t d = static_cast<unsigned char>(record[1]) | static_cast<size_t>(static_cast<unsigned char>(record[2])) << 8;
    if (record.size() < d + kMinRecordSize)
        throw std::invalid_argument("input key truncated");
    remove_key();
    level_ = level;
    description_.assign(record.data() + 3, d);
    acquire_key(record.data() + 3 + d, true);
}

} // namespace security
