// Symmetric keys held in the kernel key ring (Twofish-256-CBC).
#pragma once

#include "security/secure_memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace security {

// The one-byte mode of a secure buffer.
enum ProtectionLevel : unsigned char {
    Obfuscate = 0,
    NoOp = 'n',
    SameProcess = 'p',
    SameUser = 'u',
    SameSystem = 's',
};

// One key in the kernel key ring. The key material never stays in process
// memory: every operation reads it into locked memory and wipes it again.
// Objects of one process that name the same key share one kernel key, which is
// unlinked when the last of them goes.
class LinuxCrypto {
public:
    static constexpr size_t kMaterialSize = 96;
    static constexpr size_t kMinRecordSize = 3 + kMaterialSize;

    LinuxCrypto(unsigned char level, bool strongRandom);
    LinuxCrypto(unsigned char level, const std::string& description, bool strongRandom);
    explicit LinuxCrypto(const SecureZeroChars& record);
    explicit LinuxCrypto(const std::string& keyFilePath);
    ~LinuxCrypto();

    LinuxCrypto(const LinuxCrypto&) = delete;
    LinuxCrypto& operator=(const LinuxCrypto&) = delete;

    // The key of that description that this process already holds; throws
    // std::invalid_argument "input key not available in this process" when
    // there is none (a SameProcess text read in another process).
    static std::shared_ptr<LinuxCrypto> openProcessKey(const std::string& description);

    unsigned char level() const { return level_; }
    const std::string& description() const { return description_; }
    int32_t keyId() const { return keyId_; }

    void encrypt(const void* clear, size_t n, void* out) const;
    void decrypt(const void* cipher, size_t n, void* out) const;
    void serialize(SecureZeroChars& out) const;
    void deserialize(const SecureZeroChars& record);
    // HMAC-SHA-256 under a key derived from this key's material; it seals the
    // text form of the buffers this key encrypts.
    void seal(const void* p, size_t n, unsigned char out[32]) const;

    static size_t paddedSize(size_t n) { return n <= 16 ? 16 : (n + 15) / 16 * 16; }
    static size_t padLength(size_t n) { return paddedSize(n) - n; }

    // Whether the key ring can be used at all (probed once per process; a
    // blocked key ring is logged once).
    static bool keyRingAvailable();

private:
    struct OpenTag {};
    LinuxCrypto(OpenTag, const std::string& description);

    void create_desc();
    void load_init_key(bool strongRandom);
    void acquire_key(const char* material, bool mustMatch);
    void read_key(void* buffer, size_t length) const;
    void remove_key() noexcept;

    unsigned char level_ = SameProcess;
    std::string description_;
    int32_t keyId_ = -1;
};

// Free helpers, also used by the text form and the tests.
// Fills n (at most 512) bytes from the system's random generator.
void get_random(void* buffer, size_t n, bool strong);
// Twofish-256-CBC over n bytes (a positive multiple of 16) with the key and IV
// given as the 96 hexadecimal characters of a key's material.
void twofishCbc(const char* material, const void* in, size_t n, void* out, bool encrypt);
// The text of a cipher result code of the reference interface.
const char* cipherErrorText(int code);

struct UserLockState;

// The cross-process lock of SameUser keys: a per-user lock file held with
// flock, so a holder that dies releases it. Exposed for the tests.
class UserKeyLock {
public:
    UserKeyLock();  // takes the lock within one second or throws
    ~UserKeyLock();
    UserKeyLock(const UserKeyLock&) = delete;
    UserKeyLock& operator=(const UserKeyLock&) = delete;
    static std::string path();
    // Another lock file (tests); empty restores the default.
    static void setPath(const std::string& path);

private:
    static void release(UserLockState& s);
};

} // namespace security
