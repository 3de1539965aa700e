#include "security/LinuxCrypto.h"
#include "security/tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <keyutils.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>

using namespace security;

namespace {

std::string hex(const unsigned char* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

SecureZeroChars record(unsigned char level, const std::string& desc, char fill)
{
    SecureZeroChars r;
    r.push_back(static_cast<char>(level));
    r.push_back(static_cast<char>(desc.size() & 0xff));
    r.push_back(static_cast<char>(desc.size() >> 8));
    r.insert(r.end(), desc.begin(), desc.end());
    r.insert(r.end(), 96, fill);
    return r;
}

std::string uniqueDesc(const char* what)
{
    return std::string("com.zorvan.sec.test-") + what + "-" + std::to_string(getpid());
}

} // namespace

// Known answers of the published Twofish test vectors (256-bit keys); one
// CBC block from a zero IV equals the ECB block.
TEST(Twofish, KnownAnswers)
{
    struct Case {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
        {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "37527be0052334b89f0cfccae87cfa20"},
    };
    for (const Case& c : cases) {
        std::string material = std::string(c.key) + std::string(32, '0');
        unsigned char clear[16] = {}, out[16], back[16];
        twofishCbc(material.c_str(), clear, 16, out, true);
        EXPECT_EQ(hex(out, 16), c.cipher) << c.key;
        twofishCbc(material.c_str(), out, 16, back, false);
        EXPECT_EQ(std::memcmp(back, clear, 16), 0);
    }
}

TEST(Twofish, ChainsBlocksFromTheIv)
{
    std::string material = std::string(64, '1') + "000102030405060708090a0b0c0d0e0f";
    unsigned char clear[32], out[32];
    for (int i = 0; i < 32; ++i)
        clear[i] = static_cast<unsigned char>(i * 7);
    twofishCbc(material.c_str(), clear, 32, out, true);
    // The second block is the first block's cipher used as IV for the second.
    std::string second = material.substr(0, 64) + hex(out, 16);
    unsigned char out2[16];
    twofishCbc(second.c_str(), clear + 16, 16, out2, true);
    EXPECT_EQ(std::memcmp(out2, out + 16, 16), 0);
    EXPECT_THROW(twofishCbc("zz", clear, 16, out, true), std::runtime_error);
}

TEST(LinuxCrypto, PaddingRules)
{
    EXPECT_EQ(LinuxCrypto::paddedSize(0), 16u);
    EXPECT_EQ(LinuxCrypto::paddedSize(16), 16u);
    EXPECT_EQ(LinuxCrypto::paddedSize(17), 32u);
    EXPECT_EQ(LinuxCrypto::padLength(17), 15u);

    REQUIRE_KEYRING();
    LinuxCrypto c(SameProcess, false);
    EXPECT_EQ(c.description().size(), 47u);
    EXPECT_EQ(c.description().rfind("com.zorvan.sec.", 0), 0u);
    unsigned char in[32] = {1, 2, 3}, a[32], b[32];
    struct Len {
        size_t n;
        bool ok;
    } lens[] = {{0, false}, {16, true}, {20, false}, {32, true}};
    for (const Len& l : lens) {
        if (l.ok) {
            EXPECT_NO_THROW(c.encrypt(in, l.n, a));
        } else {
            try {
                c.encrypt(in, l.n, a);
                ADD_FAILURE() << l.n;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "clear_bytes must be correctly padded");
            }
            try {
                c.decrypt(in, l.n, a);
                ADD_FAILURE() << l.n;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "cipher_bytes must be multiple of block size");
            }
        }
    }
    c.encrypt(in, 16, a);
    c.encrypt(in, 16, b);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);  // fixed IV per key
    c.decrypt(a, 16, b);
    EXPECT_EQ(std::memcmp(in, b, 16), 0);
}

TEST(LinuxCrypto, BadLevelsAndRecords)
{
    try {
        LinuxCrypto c('s', false);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid ProtectionLevel");
    }
    REQUIRE_KEYRING();
    struct Case {
        SecureZeroChars rec;
        const char* error;
    };
    SecureZeroChars short98 = record('p', "", 'a');
    short98.resize(98);
    SecureZeroChars longDesc = record('p', "abc", 'a');
    longDesc[1] = 10;
    std::vector<Case> cases = {
        {short98, "input key truncated"},
        {longDesc, "input key truncated"},
        {record('s', "abc", 'a'), "input is not valid key data"},
    };
    for (const Case& c : cases) {
        try {
            LinuxCrypto k(c.rec);
            ADD_FAILURE() << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(LinuxCrypto, UserRecordCollisionAndSharing)
{
    REQUIRE_KEYRING();
    const std::string desc = uniqueDesc("share");
    sectest::LogCapture log;
    auto first = std::make_unique<LinuxCrypto>(record('u', desc, 'a'));
    {
        LinuxCrypto same(record('u', desc, 'a'));
        EXPECT_EQ(same.keyId(), first->keyId());
        try {
            LinuxCrypto other(record('u', desc, 'b'));
            ADD_FAILURE() << "collision not noticed";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "key collision");
        }
    }
    // Destroying one sharer must not break the other.
    unsigned char in[16] = {}, out[16];
    EXPECT_NO_THROW(first->encrypt(in, 16, out));
    SecureZeroChars rec;
    first->serialize(rec);
    EXPECT_EQ(rec.size(), 3 + desc.size() + 96);
    EXPECT_EQ(std::string(rec.end() - 96, rec.end()), std::string(96, 'a'));
    first.reset();
    EXPECT_LT(keyctl_search(KEY_SPEC_USER_KEYRING, "user", desc.c_str(), 0), 0);
    // Key material never reaches the log.
    EXPECT_NE(log.occurrences("constructing LinuxCrypto"), 0u);
    EXPECT_EQ(log.occurrences(std::string(16, 'a')), 0u);
    EXPECT_EQ(log.occurrences(std::string(16, 'b')), 0u);
}

// A SameProcess record that names a key this process holds with other
// material is refused: replacing the payload would silently change the key
// its holders encrypt with.
TEST(LinuxCrypto, ProcessRecordNeverReplacesAHeldKey)
{
    REQUIRE_KEYRING();
    const std::string desc = uniqueDesc("held");
    LinuxCrypto holder(record('p', desc, 'a'));
    unsigned char in[16] = {}, before[16], after[16];
    holder.encrypt(in, 16, before);
    try {
        LinuxCrypto other(record('p', desc, 'b'));
        ADD_FAILURE() << "collision not noticed";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "key collision");
    }
    {
        LinuxCrypto same(record('p', desc, 'a'));
        EXPECT_EQ(same.keyId(), holder.keyId());
    }
    holder.encrypt(in, 16, after);
    EXPECT_EQ(std::memcmp(before, after, 16), 0);
}

TEST(LinuxCrypto, KeyFileMustBeARegularFile)
{
    REQUIRE_KEYRING();
    sectest::TempDir dir;
    for (const std::string& path : {dir.path(), dir.path() + "/missing"}) {
        try {
            LinuxCrypto c(path);
            ADD_FAILURE() << path;
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("error opening keyfile: ", 0), 0u) << e.what();
        }
    }
}

// Only the record is read from a key file: a file that grew huge (here a
// sparse terabyte after a valid record) loads without locking its size in
// memory, and its record still has to be whole.
TEST(LinuxCrypto, KeyFileReadIsBounded)
{
    REQUIRE_KEYRING();
    sectest::TempDir dir;
    const std::string path = dir.path() + "/key";
    const std::string desc = uniqueDesc("bigfile");
    SecureZeroChars r = record(SameProcess, desc, 'c');
    struct Case {
        off_t fileSize;
        const char* error;  // null: loads
    } cases[] = {
        {static_cast<off_t>(r.size()), nullptr},
        {off_t(1) << 40, nullptr},
        {static_cast<off_t>(r.size() - 1), "input key truncated"},
    };
    for (const Case& c : cases) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        size_t n = std::min(r.size(), static_cast<size_t>(c.fileSize));
        ASSERT_EQ(write(fd, r.data(), n), static_cast<ssize_t>(n));
        if (ftruncate(fd, c.fileSize) != 0) {
            close(fd);
            GTEST_SKIP() << "sparse files of that size cannot be made here";
        }
        close(fd);
        try {
            LinuxCrypto key(path);
            EXPECT_EQ(c.error, nullptr) << c.fileSize;
            EXPECT_EQ(key.description(), desc);
            SecureZeroChars back;
            key.serialize(back);
            EXPECT_TRUE(back == r);
        } catch (const std::exception& e) {
            ASSERT_NE(c.error, nullptr) << c.fileSize << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// A holder that dies releases the lock; a live holder keeps others out.
TEST(UserKeyLock, DiesWithItsHolder)
{
    // A lock file of its own, so the held lock never stalls tests running beside.
    sectest::TempDir dir;
    UserKeyLock::setPath(dir.path() + "/lock");
    // Each side closes the ends it does not use, so that a child that dies
    // early ends the parent's read instead of leaving it waiting.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        try {
            UserKeyLock lock;
            char c = 1;
            (void)!write(ready[1], &c, 1);
            for (;;)
                pause(); // holds the lock until killed
        } catch (...) {
        }
        _exit(1);
    }
    close(ready[1]);
    char c = 0;
    const ssize_t n = read(ready[0], &c, 1);
    close(ready[0]);
    if (n == 1) {
        try {
            UserKeyLock blocked;
            ADD_FAILURE() << "lock taken while held by another process";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("error locking semaphore", 0), 0u);
        }
    } else {
        ADD_FAILURE() << "the holder ended before taking the lock";
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NO_THROW(UserKeyLock after);
    UserKeyLock::setPath("");
}

TEST(UserKeyLock, FileIsPrivate)
{
    { UserKeyLock lock; }
    struct stat st {};
    ASSERT_EQ(lstat(UserKeyLock::path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// Under a seccomp profile that blocks the key ring, every key-ring buffer
// fails at once with one clear error; the other kinds keep working.
TEST(LinuxCrypto, BlockedKeyRingIsOneClearError)
{
    int rc = sectest::inChild([] {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_add_key, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_keyctl, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            return 77;
        sectest::LogCapture log;
        if (LinuxCrypto::keyRingAvailable())
            return 2;
        for (int i = 0; i < 2; ++i) {
            try {
                SecureBuffer<char> b("x", 1, SameProcess);
                return 3;
            } catch (const std::system_error& e) {
                if (std::string(e.what()).rfind("kernel key ring not available", 0) != 0)
                    return 4;
            }
        }
        if (log.occurrences("kernel key ring not available") != 1)
            return 6;
        SecureBuffer<char> clear("x", 1, NoOp);
        return sectest::str(clear) == "x" ? 0 : 5;
    });
    if (rc == 77)
        GTEST_SKIP() << "seccomp filters cannot be installed here";
    EXPECT_EQ(rc, 0);
}
