/*
 * Tests the text form of SecureBuffer: serialize writes it, deserialize reads it back, and damaged
 * texts must be refused with a known error. A text starts with its mode byte; clear and scrambled
 * texts follow with their content, while the SameProcess and SameUser forms carry a header, a
 * class letter and a seal. SameUser texts also depend on a master key file, which the fixture
 * places in a temporary directory of its own for each test. Two tests use a child process to show
 * which keys another process can reach.
 */
#include "security/SecureBuffer.h"
#include "security/tests/test_support.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/stat.h>

using namespace security;
using sectest::str;

namespace {

// A file that cannot be opened reads as an empty string, so the comparisons with expected bytes
// fail instead of throwing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rewrites an existing file in place, which keeps its permissions: a test that damages the master
// file changes its bytes and nothing else.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives the text of the exception that reading raises, or zvtest::kNoException when the read
// succeeds. The buffer is dropped at once, so no key stays held by it.
std::string errorOf(const std::string& text)
{
    return zvtest::exceptionText([&] { SecureBuffer<char>::deserialize(text, SameProcess); });
}

// Each test gets its own master-key location.
class BufferText : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directories keys/sub are not made here, so the first use of the master key has to
        // create them; MasterFileIsCreatedPrivately checks the mode of the inner one.
        master_ = dir_.path() + "/keys/sub/master.key";
        registerLevelText(SameUser, master_);
    }
    sectest::TempDir dir_;
    std::string master_;
};

} // namespace

TEST_F(BufferText, ClearAndScrambledForms)
{
    SecureBuffer<char> clear("abc", 3, NoOp);
    EXPECT_EQ(clear.serialize(), std::string("nabc"));
    SecureBuffer<char> scrambled(Obfuscate);
    // Built by count because a "\0" literal would convert to an empty string. An empty scrambled
    // buffer is its mode byte and nothing more.
    EXPECT_EQ(scrambled.serialize(), std::string(1, '\0'));

    auto back = SecureBuffer<char>::deserialize(std::string(1, '\0'), SameProcess);
    // The mode comes from the text. The SameProcess argument is a default for texts that have no
    // mode byte, as the next test shows.
    EXPECT_EQ(back.mode(), Obfuscate);
    EXPECT_TRUE(back.empty());
    SecureBuffer<char> s2("pass", 4, Obfuscate);
    EXPECT_EQ(str(SecureBuffer<char>::deserialize(s2.serialize(), SameProcess)), "pass");
    EXPECT_EQ(str(SecureBuffer<char>::deserialize("nxyz", SameProcess)), "xyz");
}

TEST_F(BufferText, EmptyTextGivesEmptyBufferOfDefaultMode)
{
    auto b = SecureBuffer<char>::deserialize("", NoOp);
    EXPECT_EQ(b.mode(), NoOp);
    EXPECT_TRUE(b.empty());
}

TEST_F(BufferText, KeyRingModesRoundTrip)
{
    REQUIRE_KEYRING();
    for (unsigned char mode : {SameProcess, SameUser}) {
        // The empty content is included because it must come back as empty and still keep its
        // mode.
        for (const std::string& content : {std::string(), std::string("x"), std::string(16, 'q'), std::string(40, 'z')}) {
            SecureBuffer<char> b(content.data(), content.size(), mode);
            std::string text = b.serialize();
            EXPECT_EQ(static_cast<unsigned char>(text[0]), mode);
            EXPECT_EQ(text.substr(1, 10), "Kw3=Zp6~10");
            EXPECT_EQ(text[12], mode == SameProcess ? 'n' : 'm');
            // Only the content of 40 z can trip this check for clear text; the other contents hold
            // no z at all.
            EXPECT_EQ(text.find("zzzz"), std::string::npos);
            auto back = SecureBuffer<char>::deserialize(text, SameProcess);
            EXPECT_EQ(back.mode(), mode);
            EXPECT_EQ(str(back), content);
        }
    }
}

TEST_F(BufferText, MasterFileIsCreatedPrivately)
{
    REQUIRE_KEYRING();
    SecureBuffer<char> b("secret", 6, SameUser);
    // Called for its side effect: the first SameUser text creates the master key file.
    b.serialize();
    struct stat st {};
    // lstat does not follow links, so the size and mode are those of the entry itself.
    ASSERT_EQ(lstat(master_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 120);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string dir = master_.substr(0, master_.rfind('/'));
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string bytes = readFile(master_);
    // The explicit length is needed because the third byte is NUL, where the literal would
    // otherwise end: 3 leading bytes and 21 characters make 24.
    EXPECT_EQ(bytes.substr(0, 24), std::string("p\x15\0com.zorvan.sec.master", 24));
}

// The master key is replaced only when its file is missing: a damaged or
// linked file is an error and stays as it is.
TEST_F(BufferText, MasterIsNeverReplacedOnError)
{
    REQUIRE_KEYRING();
    SecureBuffer<char> b("secret", 6, SameUser);
    std::string text = b.serialize();
    std::string good = readFile(master_);

    writeFile(master_, "damaged");
    // Writing a new text must fail too. If it made a fresh master key instead, texts written under
    // the old one could no longer be read.
    EXPECT_ANY_THROW(b.serialize());
    EXPECT_EQ(readFile(master_), "damaged");
    EXPECT_EQ(errorOf(text), "input key truncated");
    EXPECT_EQ(readFile(master_), "damaged");

    writeFile(master_, good);
    // With the old bytes back the earlier text opens again, so the failed attempts have spoiled
    // nothing.
    EXPECT_EQ(str(SecureBuffer<char>::deserialize(text, SameProcess)), "secret");

    // The link leads to a good copy of the key, so a refusal can only be due to the link and not
    // to the content.
    std::string elsewhere = dir_.path() + "/elsewhere";
    writeFile(elsewhere, good);
    ASSERT_EQ(unlink(master_.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), master_.c_str()), 0);
    EXPECT_ANY_THROW(b.serialize());
    struct stat st {};
    ASSERT_EQ(lstat(master_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(BufferText, RecordHeaderErrors)
{
    REQUIRE_KEYRING();
    SecureBuffer<char> b("abc", 3, SameProcess);
    const std::string text = b.serialize();
    struct Case {
        size_t at;
        char value;
        const char* error;
    } cases[] = {
        {1, 'X', "input not a zorvan secure key"},
        {10, '1', "input key incompatible version"},
        {11, 'k', "class type is not the same as serialized buffer type unsigned char"},
        {11, 'z', "unknown input buffer type"},
    };
    // Each case changes one byte of a good text. That breaks the seal as well, so these specific
    // messages also show that the header is examined before the seal. At offset 10 the version
    // "10" becomes "11".
    for (const Case& c : cases) {
        std::string t = text;
        t[c.at] = c.value;
        EXPECT_EQ(errorOf(t), c.error);
    }
    // The unsigned-char form reads its own letter.
    SecureBuffer<unsigned char> u(reinterpret_cast<const unsigned char*>("abc"), 3, SameProcess);
    std::string ut = u.serialize();
    EXPECT_EQ(ut[11], 'k');
    EXPECT_EQ(sectest::contentOf(SecureBuffer<unsigned char>::deserialize(ut, SameProcess)).size(), 3u);
}

TEST_F(BufferText, EveryCutFails)
{
    REQUIRE_KEYRING();
    for (unsigned char mode : {SameProcess, SameUser}) {
        SecureBuffer<char> b("truncate me", 11, mode);
        std::string text = b.serialize();
        // Starts at 1 because a cut at 0 leaves the empty text, which is valid and gives an empty
        // buffer.
        for (size_t cut = 1; cut < text.size(); ++cut)
            EXPECT_EQ(errorOf(text.substr(0, cut)), "truncated input") << mode << " cut " << cut;
        // One byte too many is not a truncation: the text is complete, but the seal no longer
        // matches what stands behind the end mark.
        EXPECT_EQ(errorOf(text + "x"), "secure text failed its integrity check");
    }
}

// Every text carries a seal behind its end mark: no single changed byte,
// the mode byte included, is ever read back.
TEST_F(BufferText, FlippedBytesNeverRead)
{
    REQUIRE_KEYRING();
    for (unsigned char mode : {SameProcess, SameUser}) {
        SecureBuffer<char> b("flip every byte", 15, mode);
        const std::string text = b.serialize();
        // Proves that the untouched text can be read, so the failures below come from the changed
        // byte.
        ASSERT_EQ(str(SecureBuffer<char>::deserialize(text, SameProcess)), "flip every byte");
        for (size_t i = 0; i < text.size(); ++i) {
            for (char bit : {'\x01', '\x80'}) {
                std::string t = text;
                t[i] = static_cast<char>(t[i] ^ bit);
                if (t[0] == 'n' || t[0] == '\0')
                    continue;  // a clear or scrambled text holds no secret to protect
                // Accepts any exception, because the byte that was hit decides which check fails
                // first: header, class letter, length or seal.
                EXPECT_NE(errorOf(t), zvtest::kNoException) << "mode " << mode << " byte " << i << " of " << text.size();
            }
        }
    }
}

// A text whose mode byte is changed (a SameUser text turned SameProcess or
// the other way) is refused like any other edit.
TEST_F(BufferText, ModeByteIsSealed)
{
    REQUIRE_KEYRING();
    SecureBuffer<char> b("abc", 3, SameProcess);
    std::string text = b.serialize();
    // The byte of a SameUser text. The rest still describes a SameProcess key, and the error must
    // come from the seal rather than from a failed search for a key.
    text[0] = 'u';
    EXPECT_EQ(errorOf(text), "secure text failed its integrity check");
}

TEST_F(BufferText, SameProcessTextStaysInItsProcess)
{
    REQUIRE_KEYRING();
    auto original = std::make_unique<SecureBuffer<char>>("process secret", 14, SameProcess);
    std::string text = original->serialize();

    // The original is still alive in the parent, so the key exists and the child is refused only
    // for being another process. The child returns 0 for the expected error, 1 if the read
    // succeeds and 2 for another message.
    int rc = sectest::inChild([&] {
        try {
            SecureBuffer<char>::deserialize(text, SameProcess);
            return 1;
        } catch (const std::invalid_argument& e) {
            return std::string(e.what()) == "input key not available in this process" ? 0 : 2;
        }
    });
    EXPECT_EQ(rc, 0);

    // A reader shares the key: it outlives the buffer it was read from.
    auto reader = SecureBuffer<char>::deserialize(text, SameProcess);
    original.reset();
    EXPECT_EQ(str(reader), "process secret");
    {
        // A copy that goes out of scope must not take the shared key with it.
        auto reader2 = SecureBuffer<char>(reader);
    }
    EXPECT_EQ(str(reader), "process secret");
    // Overwriting the reader lets go of the last holder. Only now is the key gone, and the same
    // text becomes unreadable even in its own process.
    reader = SecureBuffer<char>(NoOp);
    EXPECT_EQ(errorOf(text), "input key not available in this process");
}

// A SameUser key read by two processes stays usable in one when the other
// drops it.
TEST_F(BufferText, SameUserKeySurvivesAnotherProcessLettingGo)
{
    REQUIRE_KEYRING();
    auto original = std::make_unique<SecureBuffer<char>>("user secret", 11, SameUser);
    std::string text = original->serialize();
    // Each side closes the ends it does not use: a child that dies early ends
    // the parent's read, and a parent that stops early ends the child's.
    int toChild[2], toParent[2];
    // One pipe for each direction sets the order: the child reads the text and reports, the parent
    // drops its buffer and reports, and then the child looks at the content.
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(toChild[1]);
        close(toParent[0]);
        int rc = 1;
        try {
            auto mine = SecureBuffer<char>::deserialize(text, SameProcess);
            char c = 1;
            (void)!write(toParent[1], &c, 1);
            (void)!read(toChild[0], &c, 1);
            // Runs after the parent's byte has arrived, so the content is taken from a key whose
            // original owner has let go.
            rc = str(mine) == "user secret" ? 0 : 2;
        } catch (...) {
            rc = 3;
        }
        // Leaves without the exit handlers and output buffers that fork copied from the test
        // program; they belong to the parent.
        _exit(rc);
    }
    close(toChild[0]);
    close(toParent[1]);
    char c = 0;
    // Blocks until the child has its key or has ended. In the second case the read returns 0,
    // because the parent closed its own copy of the write end.
    const ssize_t n = read(toParent[0], &c, 1);
    close(toParent[0]);
    if (n == 1)
        original.reset(); // unlinks the key from the user key ring
    (void)!write(toChild[1], &c, 1);
    close(toChild[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(n, 1) << "the child ended before reading the key";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BufferTextMaster, FailedKeyDirectoryIsNamedInTheLog)
{
    // Nobody may make directories there, not even root.
    const std::string path = "/sys/zv-no-such-dir/sub/master.key";
    registerLevelText(SameUser, path);
    LogCapture capture({{BC_UTIL, BL_ERROR}});
    check_create_master();
    const auto lines = capture.lines();
    // Exactly one line is expected, so the failure is reported once and not again by each caller
    // on the way up.
    ASSERT_EQ(lines.size(), 1u);
    // regex_match has to cover the whole line, so the path, the error number, its text in brackets
    // and the final newline must all be there. The dot in the path matches any character.
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex("Failed to create key file parent directory: " + path +
                                                           " Error: [0-9]+ \\([A-Z][a-z ]+\\)\n")))
        << lines[0].text;
}
