#include "config/site/Product.h"
#include "config/site/SiteFile.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string& testSigningKey()
{
    static const std::string pem = readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem");
    return pem;
}

std::string otherSigningKey()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

const StringMap kValues = {{"COMPANY", "example_co"}, {"HOSTS", "a.example:443/b.example:443"},
                           {"PRODUCT", "palvero"},    {"QA", "1"},
                           {"CACERT", std::string("\x30\x82\x00;\\x", 7)}};

class TempDir : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& bytes)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    zvtest::TempDir tmp_{"zv-site-test"};
    std::string dir_ = tmp_.path();
};

TEST(SiteFile, RoundTripKeepsEveryValueAndTheBuildCarriesTheTestKey)
{
    ASSERT_TRUE(site::builtWithTestKeys());
    std::string image = site::encodeSiteFile(kValues, testSigningKey(), site::builtinKeys().cipherKey);
    EXPECT_EQ(site::decodeSiteFile(image, site::builtinKeys()), kValues);
    // The text is enciphered: no value is readable in the file.
    EXPECT_EQ(image.find("example_co"), std::string::npos);
    EXPECT_EQ(site::decodeSiteFile(site::encodeSiteFile({}, testSigningKey(), site::builtinKeys().cipherKey),
                                   site::builtinKeys()),
              StringMap{});
}

// Files made by tests/data/make_golden_site.py from the documented layout,
// with its own cipher and signature code.
TEST(SiteFile, GoldenFileIsReadAndANonCanonicalTextRefused)
{
    const std::string data = ZV_SITE_TEST_DATA;
    StringMap expected;
    std::istringstream lines(readAll(data + "/golden-values.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        std::string value;
        for (size_t i = eq + 1; i + 1 < line.size(); i += 2)
            value += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        expected[line.substr(0, eq)] = value;
    }
    ASSERT_EQ(expected.size(), 6u) << "golden-values.txt is missing or incomplete";
    const std::string golden = readAll(data + "/golden.lic");
    EXPECT_EQ(site::decodeSiteFile(golden, site::builtinKeys()), expected);
    // The same values written by the program give a file of the same size;
    // only the nonce (and so the enciphered bytes and tag) differ.
    EXPECT_EQ(site::encodeSiteFile(expected, testSigningKey(), site::builtinKeys().cipherKey).size(), golden.size());

    EXPECT_EQ(zvtest::exceptionText(
                  [&] { site::decodeSiteFile(readAll(data + "/noncanonical.lic"), site::builtinKeys()); }),
              "decodeSiteFile -- malformed key-value text");
}

TEST(SiteFile, EveryChangedByteIsRefused)
{
    std::string image = site::encodeSiteFile({{"COMPANY", "c"}, {"PRODUCT", "tesk"}}, testSigningKey(),
                                             site::builtinKeys().cipherKey);
    for (size_t i = 0; i < image.size(); ++i) {
        for (unsigned char mask : {0x01, 0x80}) {
            std::string bad = image;
            bad[i] = static_cast<char>(bad[i] ^ mask);
            EXPECT_THROW(site::decodeSiteFile(bad, site::builtinKeys()), std::runtime_error)
                << "byte " << i << " mask " << int(mask);
        }
    }
}

TEST(SiteFile, CutExtendedForeignAndWronglyKeyedFilesAreRefused)
{
    const auto& keys = site::builtinKeys();
    std::string image = site::encodeSiteFile(kValues, testSigningKey(), keys.cipherKey);
    auto otherCipher = keys.cipherKey;
    otherCipher[0] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        const char* detail;
    } cases[] = {
        {"empty", "", "file too short"},
        {"cut by one", image.substr(0, image.size() - 1), "bad signature"},
        {"one byte more", image + "x", "bad signature"},
        {"header only", image.substr(0, 4), "file too short"},
        {"huge", std::string(site::kMaxSiteFileSize + 1, '\0'), "file too large"},
        {"other signer", site::encodeSiteFile(kValues, otherSigningKey(), keys.cipherKey), "bad signature"},
        {"other cipher key", site::encodeSiteFile(kValues, testSigningKey(), otherCipher),
         "enciphered text failed its integrity check"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zvtest::exceptionText([&] { site::decodeSiteFile(c.bytes, keys); }),
                  std::string("decodeSiteFile -- ") + c.detail)
            << c.name;
}

TEST(SiteFile, KeyFormsAreChecked)
{
    using zvtest::exceptionText;
    const std::string badHex = "parseCipherKeyHex -- the cipher key must be 64 hexadecimal digits";
    EXPECT_EQ(exceptionText([] { site::parseCipherKeyHex("abcd"); }), badHex);
    EXPECT_EQ(exceptionText([] { site::parseCipherKeyHex(std::string(64, 'g')); }), badHex);
    EXPECT_EQ(site::parseCipherKeyHex(std::string(64, 'F'))[31], 0xff);
    // A private key is no verification key.
    EXPECT_EQ(exceptionText([] { site::makeSiteKeys(testSigningKey(), std::string(64, '0')); }),
              "makeSiteKeys -- the verification key is not an RSA public key in PEM form");
}

using SiteFileOnDisk = TempDir;

TEST_F(SiteFileOnDisk, LoadFillsTheSiteValues)
{
    std::string path = write("server.lic", site::encodeSiteFile(kValues, testSigningKey(), site::builtinKeys().cipherKey));
    CEnvironment::SetSiteValue("STALE", "x");
    site::loadSiteValuesOrExit(path);
    EXPECT_EQ(CEnvironment::GetSiteValue("COMPANY"), "example_co");
    EXPECT_EQ(CEnvironment::GetSiteValue("CACERT"), kValues.at("CACERT"));
    EXPECT_EQ(CEnvironment::GetSiteValue("STALE"), "");
    EXPECT_FALSE(isTeskProduct());
    CEnvironment::ClearSiteValues();
}

TEST_F(SiteFileOnDisk, AnyFaultEndsTheProcessWithTheLicenseMessage)
{
    std::string good = site::encodeSiteFile(kValues, testSigningKey(), site::builtinKeys().cipherKey);
    std::string bad = good;
    bad[bad.size() / 2] ^= 0x10;
    ASSERT_EQ(::mkfifo((dir_ + "/fifo.lic").c_str(), 0600), 0);
    const std::string paths[] = {dir_ + "/missing.lic", dir_, dir_ + "/fifo.lic", write("bad.lic", bad),
                                 write("empty.lic", "")};
    for (const auto& path : paths)
        EXPECT_EXIT(site::loadSiteValuesOrExit(path), ::testing::ExitedWithCode(1), "error reading license file")
            << path;
}

TEST(Product, FlavourFromTheSiteValue)
{
    CEnvironment::SetSiteValue("PRODUCT", "tesk");
    EXPECT_TRUE(isTeskProduct());
    CEnvironment::SetSiteValue("PRODUCT", "palvero");
    EXPECT_FALSE(isTeskProduct());
    // The start-up refuses any other; asked later, it is no privileged product.
    for (const char* other : {"", "Tesk", "palvero "}) {
        CEnvironment::SetSiteValue("PRODUCT", other);
        EXPECT_FALSE(isTeskProduct()) << other;
        EXPECT_FALSE(isKnownProduct(other)) << other;
    }
    EXPECT_TRUE(isKnownProduct("tesk"));
    EXPECT_TRUE(isKnownProduct("palvero"));
    CEnvironment::ClearSiteValues();
}

} // namespace
