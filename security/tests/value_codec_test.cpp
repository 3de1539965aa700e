#include "config/SecureValueCodec.h"
#include "security/SecureValueCodec.h"
#include "security/base64.h"
#include "security/tests/test_support.h"

#include <gtest/gtest.h>

using namespace security;

namespace {

std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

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
        EXPECT_EQ(base64Decode(stored)[0], mode);
        EXPECT_EQ(std::string(codec_->decode(stored, mode).view()), "proxy password");
    }
    EXPECT_TRUE(codec_->decode("", 'u').empty());
}

// A stored value can never ask for less protection than the caller expects.
TEST_F(ValueCodec, DowngradesAreRefused)
{
    SecureBuffer<char> scrambled("pw", 2, Obfuscate);
    const std::string clearText = base64Encode("npw", 0, true);
    const std::string scrambledText = base64Encode(scrambled.serialize(), 0, true);
    const std::string processText = codec_->encode("pw", 'p');
    struct Case {
        std::string stored;
        char mode;
    } cases[] = {{clearText, 'u'}, {clearText, 'p'}, {scrambledText, 'u'}, {processText, 'u'}};
    for (const Case& c : cases)
        EXPECT_NE(errorOf([&] { codec_->decode(c.stored, c.mode); }), "") << c.stored;
    for (char mode : {'n', '\0', 's'}) {
        EXPECT_NE(errorOf([&] { codec_->encode("pw", mode); }), "");
        EXPECT_NE(errorOf([&] { codec_->decode(processText, mode); }), "");
    }
}

TEST_F(ValueCodec, InstallsProcessWide)
{
    installSecureValueCodec();
    auto installed = config::secureValueCodec();
    ASSERT_NE(installed, nullptr);
    std::string stored = installed->encode("x", 'u');
    EXPECT_EQ(std::string(installed->decode(stored, 'u').view()), "x");
    config::setSecureValueCodec(nullptr);
}
