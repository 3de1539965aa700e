/*
 * Exercises the raw zeroing, copying and page allocation helpers, then the secure buffer in its
 * several protection modes. One parameterised fixture runs the same bodies over four modes, so
 * what it checks holds for them alike; the tests after it pin down particular modes: null input,
 * padding, refused modes and the stored form. Content is read back through str, which fills a new
 * temp per call and drops its last element.
 */
#include "security/SecureBuffer.h"
#include "security/secure_memory.h"
#include "security/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace security;
using sectest::str;

TEST(SecureMemory, ZeroAndCheckedCopy)
{
    secure_zero(nullptr, 10);  // no effect, no crash
    char a[4] = {1, 2, 3, 4};
    secure_zero(a, 0);
    EXPECT_EQ(a[0], 1);
    secure_zero(a, 4);
    EXPECT_EQ(std::memcmp(a, "\0\0\0\0", 4), 0);

    char dst[3] = {9, 9, 9};
    // The result reads backwards: true means nothing was copied (null source or zero length),
    // false means the bytes were moved.
    EXPECT_TRUE(copyBytesChecked(dst, nullptr, 3));
    EXPECT_TRUE(copyBytesChecked(dst, "abc", 0));
    EXPECT_EQ(dst[0], 9);
    EXPECT_FALSE(copyBytesChecked(dst, "abc", 3));
    EXPECT_EQ(std::memcmp(dst, "abc", 3), 0);
}

TEST(SecureMemory, AllocIsPageAlignedAndGrowingKeepsContent)
{
    void* p = secure_alloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(getpagesize()), 0u);
    secure_free(p, 100);

    SecureZeroChars v(10);
    for (int i = 0; i < 10; ++i)
        v[i] = static_cast<char>('a' + i);
    // With 4096-byte pages 5000 elements no longer fit the first page, so the ten letters must be
    // carried over and the added elements read as zero.
    v.resize(5000);
    EXPECT_EQ(std::string(v.data(), 10), "abcdefghij");
    EXPECT_EQ(v[4999], 0);
}

// Every kind must behave alike through the buffer interface.
class BufferKinds : public ::testing::TestWithParam<unsigned char> {
protected:
    void SetUp() override
    {
        // The other two modes need no key ring, so they still run where the kernel refuses it.
        if (GetParam() == SameProcess || GetParam() == SameUser)
            REQUIRE_KEYRING();
    }
};

TEST_P(BufferKinds, ContentSurvivesEveryOperation)
{
    const unsigned char mode = GetParam();
    SecureBuffer<char> b("hello", 5, mode);
    EXPECT_EQ(b.mode(), mode);
    EXPECT_EQ(b.size(), 5u);
    EXPECT_EQ(str(b), "hello");

    b.append(" world", 6);
    EXPECT_EQ(str(b), "hello world");
    EXPECT_EQ(b.size(), 11u);

    // Taken before b is reassigned; reading it again afterwards shows that the two share no
    // content.
    SecureBuffer<char> copy(b);
    EXPECT_EQ(str(copy), "hello world");
    EXPECT_EQ(copy.mode(), mode);

    b.assign("xy", 2);
    EXPECT_EQ(str(b), "xy");
    EXPECT_EQ(str(copy), "hello world");

    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(str(b), "");

    // An empty buffer still yields one element, the terminator. That makes t non-empty, which the
    // refusal below depends on.
    SecureBuffer<char> empty(mode);
    SecureTemp<char> t;
    empty.data(t);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], 0);

    // A second read into the same, non-empty temp is refused.
    EXPECT_THROW(
        {
            try {
                copy.data(t);
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "already contains clear text");
                // Thrown on so that EXPECT_THROW sees the type after the message has been
                // compared.
                throw;
            }
        },
        std::logic_error);

    SecureBuffer<char> moved(NoOp);
    moved = std::move(copy);
    EXPECT_EQ(str(moved), "hello world");
}

TEST_P(BufferKinds, WipeSourceZeroesOnlyWhatItTook)
{
    char src[] = "secret";
    SecureBuffer<char> b(src, 6, GetParam(), true);
    EXPECT_EQ(std::string(src, 6), std::string(6, '\0'));
    EXPECT_EQ(str(b), "secret");

    char more[] = "abc";
    // Length 0 takes nothing, so even with the wipe flag set the source must stay intact.
    b.append(more, 0, true);
    EXPECT_EQ(std::string(more), "abc");
    b.append(more, 3, true);
    EXPECT_EQ(std::string(more, 3), std::string(3, '\0'));
    EXPECT_EQ(str(b), "secretabc");
}

// Test names must be alphanumeric, so a mode of value zero is shown as the digit 0.
INSTANTIATE_TEST_SUITE_P(Modes, BufferKinds, ::testing::Values(NoOp, Obfuscate, SameProcess, SameUser),
                         [](const auto& info) { return std::string(1, info.param ? static_cast<char>(info.param) : '0'); });

TEST(SecureBuffer, AssignNullDiffersByKind)
{
    SecureBuffer<char> clear(NoOp);
    clear.assign(nullptr, 5);
    EXPECT_EQ(str(clear), std::string(5, '\0'));

    // Placed here so that the NoOp half above is checked even where the rest is skipped.
    REQUIRE_KEYRING();
    SecureBuffer<char> enc("abc", 3, SameProcess);
    enc.assign(nullptr, 5);
    EXPECT_TRUE(enc.empty());
}

TEST(SecureBuffer, EncryptedArraysArePadded)
{
    REQUIRE_KEYRING();
    SecureBuffer<unsigned char> empty(SameProcess);
    auto* impl = dynamic_cast<const LinuxSecureBuffer<unsigned char>*>(empty.impl());
    ASSERT_NE(impl, nullptr);
    // Empty content still occupies one 16-byte block; size and array length are separate. Below,
    // 14 + 3 = 17 characters need two blocks, hence 32.
    EXPECT_EQ(impl->arrayLength(), 16u);
    EXPECT_TRUE(empty.empty());

    std::string fourteen = "0123456789abcd";
    SecureBuffer<char> b(fourteen.data(), 14, SameProcess);
    b.append("xyz", 3);
    auto* limpl = dynamic_cast<const LinuxSecureBuffer<char>*>(b.impl());
    EXPECT_EQ(b.size(), 17u);
    EXPECT_EQ(limpl->arrayLength(), 32u);
    EXPECT_EQ(str(b), fourteen + "xyz");
    // The cipher array never holds the clear text.
    std::string cipher(limpl->cipher().begin(), limpl->cipher().end());
    EXPECT_EQ(cipher.find("0123"), std::string::npos);
}

TEST(SecureBuffer, UnknownModesAreRefusedBeforeTheKeyRing)
{
    // No key-ring guard here: the refusal must be invalid_argument even on a host without key-ring
    // calls.
    for (unsigned char mode : {static_cast<unsigned char>('s'), static_cast<unsigned char>('x')}) {
        try {
            SecureBuffer<char> b("a", 1, mode);
            FAIL() << "mode " << mode << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid ProtectionLevel");
        }
    }
}

TEST(SecureBuffer, ScrambleIsPositionDependent)
{
    SecureBuffer<char> b("aa", 2, Obfuscate);
    // Drops the leading character, leaving one stored character for each letter.
    std::string stored = b.serialize().substr(1);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[0], stored[1]);
    SecureBuffer<char> clone(b);
    EXPECT_EQ(clone.serialize(), b.serialize());
    EXPECT_EQ(str(clone), "aa");
}

TEST(SecureBuffer, CopySurvivesTheOriginal)
{
    REQUIRE_KEYRING();
    for (unsigned char mode : {SameProcess, SameUser}) {
        auto first = std::make_unique<SecureBuffer<char>>("shared key", 10, mode);
        SecureBuffer<char> copy(*first);
        // Destroys the original before the copy is read, so a key that died with it would show.
        first.reset();
        EXPECT_EQ(str(copy), "shared key");
    }
}
