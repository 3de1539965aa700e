/*
 * Checks the codec that turns secret values into base64 text for storage and back. The fixture
 * gives SameUser a path in its own temp directory before a body runs. The tests cover round trips,
 * refusal of stored values with weaker protection than asked for, and the process-wide instance
 * used through the config interface.
 */
#include "config/SecureValueCodec.h"
#include "security/SecureValueCodec.h"
#include "security/base64.h"
#include "security/tests/test_support.h"
#include "misc/util/tests/exception_text.h"

#include <gtest/gtest.h>

using namespace security;

namespace {

using zvtest::exceptionText;

class ValueCodec : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_KEYRING();
        registerLevelText(SameUser, dir_.path() + "/master.key");
    }
    sectest::TempDir dir_;
    std::shared_ptr<const config::ISecureValueCodec> codec_ = makeSecureValueCodec();
};

} // namespace

TEST_F(ValueCodec, ProtectedModesRoundTrip)
{
    for (char mode : {'p', 'u'}) {
        std::string stored = codec_->encode("proxy password", mode);
        EXPECT_EQ(stored.find("proxy"), std::string::npos);
        // The first decoded byte is the mode, which is how decode can compare it with the mode
        // asked for.
        EXPECT_EQ(base64Decode(stored)[0], mode);
        EXPECT_EQ(std::string(codec_->decode(stored, mode).view()), "proxy password");
    }
    // An empty stored text is an empty value, not an error.
    EXPECT_TRUE(codec_->decode("", 'u').empty());
}

// A stored value can never ask for less protection than the caller expects.
TEST_F(ValueCodec, DowngradesAreRefused)
{
    SecureBuffer<char> scrambled("pw", 2, Obfuscate);
    // Built by hand, because encode refuses to produce unprotected values: the mode character n,
    // then the clear text.
    const std::string clearText = base64Encode("npw", 0, true);
    const std::string scrambledText = base64Encode(scrambled.serialize(), 0, true);
    // This one is protected, but as 'p'; reading it as 'u' gives a refusal of its own.
    const std::string processText = codec_->encode("pw", 'p');
    const std::string notProtected = "stored value is not protected";
    struct Case {
        std::string stored;
        char mode;
        std::string refusal;
    } cases[] = {{clearText, 'u', notProtected},
                 {clearText, 'p', notProtected},
                 {scrambledText, 'u', notProtected},
                 {processText, 'u', "stored value does not carry the protection asked for"}};
    for (const Case& c : cases)
        EXPECT_EQ(exceptionText([&] { codec_->decode(c.stored, c.mode); }), c.refusal) << c.stored;
    for (char mode : {'n', '\0', 's'}) {
        EXPECT_EQ(exceptionText([&] { codec_->encode("pw", mode); }),
                  "protected values are stored with mode 'p' or 'u' only");
        EXPECT_EQ(exceptionText([&] { codec_->decode(processText, mode); }),
                  "protected values are read with mode 'p' or 'u' only");
    }
}

TEST_F(ValueCodec, InstallsProcessWide)
{
    installSecureValueCodec();
    auto installed = config::secureValueCodec();
    ASSERT_NE(installed, nullptr);
    std::string stored = installed->encode("x", 'u');
    EXPECT_EQ(std::string(installed->decode(stored, 'u').view()), "x");
    // Takes the global codec away again, so later tests in the process do not inherit it.
    config::setSecureValueCodec(nullptr);
}
