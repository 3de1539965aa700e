// The site file writer tool, run as a child process in a fresh directory.
#include "config/site/SiteFile.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A self-signed certificate as PEM and DER.
struct Certificate {
    std::string pem, der;
};

Certificate makeCertificate(const char* name)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509_sign(cert, key, EVP_sha256());
    Certificate out;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

class MakeSiteFile : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& bytes)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    int tool(const std::vector<std::string>& args)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> all{ZV_MAKE_SITE_FILE};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            std::freopen("/dev/null", "w", stderr);
            ::execv(ZV_MAKE_SITE_FILE, argv.data());
            ::_exit(91);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    zvtest::TempDir tmp_{"zv-make-site-test"};
    std::string dir_ = tmp_.path();
    const std::string key_ = std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem";
};

TEST_F(MakeSiteFile, WritesEveryValueTheReaderNeeds)
{
    Certificate tls = makeCertificate("tls-ca"), sign1 = makeCertificate("sign-1"), sign2 = makeCertificate("sign-2");
    std::string values = write("site.txt", "# comment\n\nCOMPANY=example_co\r\nHOSTS=a.example:443/b.example:443\n"
                                           "PRODUCT=tesk\nBRAND_CNAME=x=y;z\n");
    std::string out = dir_ + "/server.lic";
    ASSERT_EQ(tool({"--values", values, "--signing-key", key_, "--cacert", write("tls.pem", tls.pem),
                    "--code-sign-ca", write("sign1.pem", sign1.pem), "--code-sign-ca",
                    write("sign2.pem", sign2.pem), "--out", out}),
              0);
    StringMap site = site::readSiteFile(out);
    EXPECT_EQ(site.size(), 6u);
    EXPECT_EQ(site["COMPANY"], "example_co");
    EXPECT_EQ(site["HOSTS"], "a.example:443/b.example:443");
    EXPECT_EQ(site["PRODUCT"], "tesk");
    EXPECT_EQ(site["BRAND_CNAME"], "x=y;z");
    EXPECT_EQ(splitEscaped(site["CACERT"], ';'), std::vector<std::string>{tls.der});
    // The code-signing authorities keep their PEM text, several lines.
    EXPECT_EQ(site["CODE_SIGN_CA_CERTS"], sign1.pem + sign2.pem);
}

TEST_F(MakeSiteFile, RefusesBadInputAndLeavesNoFile)
{
    std::string values = write("site.txt", "COMPANY=c\n");
    std::string notPem = write("not.pem", "no certificate here\n");
    std::string out = dir_ + "/server.lic";
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--values", write("bad.txt", "COMPANY\n"), "--signing-key", key_, "--out", out}, 1},
        {{"--values", values, "--signing-key", key_, "--code-sign-ca", notPem, "--out", out}, 1},
        {{"--values", values, "--signing-key", key_, "--cacert", notPem, "--out", out}, 1},
        {{"--values", values, "--signing-key", values, "--out", out}, 1},
        {{"--values", values, "--signing-key", key_, "--cipher-key", values, "--out", out}, 1},
        {{"--values", values, "--signing-key", key_}, 2},
        {{"--values", values, "--signing-key", key_, "--bogus", "x", "--out", out}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tool(c.args), c.status) << ::testing::PrintToString(c.args);
        EXPECT_FALSE(std::filesystem::exists(out)) << ::testing::PrintToString(c.args);
    }
}

} // namespace
