// Code signatures: the library's check, and script_signtool's command line
// (usable, verify, sign) with its exit statuses; an openssl cms check of
// what the sign mode writes.
#include "session/update/CodeSign.h"
#include "session/update/tests/update_test_util.h"

#include "misc/util/shexec.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

using namespace updtest;
namespace cs = update::codesign;

namespace {

// Signs small payloads with identities made for the test and checks which results the library and
// the command-line tool accept. Two CAs and one publisher are made once and shared by the tests;
// further identities are made where a test needs one that must be refused. The library tests pass
// signedFile's result straight to verifyBytes, while the tool test writes the same texts to a
// temporary directory and looks at exit status and output. A signed file is the payload followed
// by the signature, and findSignature gives the offsets to split it again.
class CodeSignTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ca_ = new Identity(makeIdentity("Update CA", nullptr, true));
        otherCa_ = new Identity(makeIdentity("Other CA", nullptr, true));
        // Issued by ca_, so it has to be made after it. The two numbers bound the validity
        // relative to now: -3600 to 86400 puts the present inside.
        signer_ = new Identity(makeIdentity("Publisher", ca_, false, -3600, 86400, "codeSigning"));
    }
    static void TearDownTestSuite()
    {
        delete ca_;
        delete otherCa_;
        delete signer_;
    }
    static Identity* ca_;
    static Identity* otherCa_;
    static Identity* signer_;
    const std::string payload_ = "#!/bin/sh\necho hello\nexit 0\n";
};
Identity* CodeSignTest::ca_ = nullptr;
Identity* CodeSignTest::otherCa_ = nullptr;
Identity* CodeSignTest::signer_ = nullptr;

TEST_F(CodeSignTest, GoodSignatureVerifiesAndNamesTheSigner)
{
    const std::string file = cs::signedFile(payload_, signer_->certPem, signer_->keyPem);
    ASSERT_EQ(file.compare(0, payload_.size(), payload_), 0) << "the payload stays in front, unchanged";
    const cs::Result r = cs::verifyBytes(file, ca_->certPem);
    EXPECT_TRUE(r.ok) << r.message;
    // On success the message names the signer; the tool prints it after "verification passed:".
    EXPECT_NE(r.message.find("Publisher"), std::string::npos);
    // Several CA certificates in the text: any of them may be the anchor.
    EXPECT_TRUE(cs::verifyBytes(file, otherCa_->certPem + ca_->certPem).ok);
}

TEST_F(CodeSignTest, RefusedSignatures)
{
    // The next three signers are each wrong in one respect: a validity that ended at -3600, one
    // that begins only at 3600, and the purpose serverAuth. The trusted CA issued them all, so the
    // issuer cannot be the cause of the refusal.
    Identity expired = makeIdentity("Old publisher", ca_, false, -7200, -3600, "codeSigning");
    Identity notYet = makeIdentity("Early publisher", ca_, false, 3600, 7200, "codeSigning");
    Identity serverOnly = makeIdentity("Web server", ca_, false, -3600, 86400, "serverAuth");
    Identity intermediate = makeIdentity("Intermediate", ca_, true);
    // Two steps away from the anchor: ca_ issued the intermediate, which issued this signer. The
    // check can close that gap only when the file carries the intermediate's certificate.
    Identity viaIntermediate = makeIdentity("Deep publisher", &intermediate, false, -3600, 86400, "codeSigning");

    const std::string good = cs::signedFile(payload_, signer_->certPem, signer_->keyPem);
    std::string tampered = good;
    // Index 10 is the 'e' of "echo" in the payload. Flipping its lowest bit makes it 'd' and
    // leaves the length and the signature as they were.
    tampered[10] ^= 1;
    std::string appended = payload_ + "rm -rf /\n";
    {
        cs::Layout l;
        std::string e;
        ASSERT_TRUE(cs::findSignature(good, l, e));
        // The longer payload gets everything from the old signature onward, so the signature is
        // whole but was made for fewer bytes.
        appended += good.substr(l.signatureOffset);
    }
    std::string badTrailer = good;
    badTrailer[badTrailer.size() - 16] = '\x7f'; // a length far beyond the file

    struct Case {
        const char* name;
        std::string file;
        std::string ca;
        // Text that the refusal's message has to contain, such as "expired", so that a row cannot
        // pass for another row's reason.
        const char* why;
    };
    const std::vector<Case> cases = {
        {"tampered payload", tampered, ca_->certPem, ""},
        {"bytes added to the payload", appended, ca_->certPem, ""},
        {"other CA", good, otherCa_->certPem, ""},
        {"expired signer", cs::signedFile(payload_, expired.certPem, expired.keyPem), ca_->certPem, "expired"},
        {"signer not yet valid", cs::signedFile(payload_, notYet.certPem, notYet.keyPem), ca_->certPem,
         "not yet valid"},
        {"signer for servers only", cs::signedFile(payload_, serverOnly.certPem, serverOnly.keyPem), ca_->certPem,
         "code signing"},
        {"intermediate not sent", cs::signedFile(payload_, viaIntermediate.certPem, viaIntermediate.keyPem),
         ca_->certPem, ""},
        {"no signature", payload_, ca_->certPem, "no signature"},
        {"bad trailer", badTrailer, ca_->certPem, "trailer"},
        {"empty CA text", good, "", "no CA"},
        {"CA text without certificates", good, "not a certificate\n", "no CA"},
    };
    for (const Case& c : cases) {
        const cs::Result r = cs::verifyBytes(c.file, c.ca);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.message.find(c.why), std::string::npos) << c.name << ": " << r.message;
    }
    // With the chain sent along, the deep signer is fine.
    const std::string chained =
        cs::signedFile(payload_, viaIntermediate.certPem, viaIntermediate.keyPem, intermediate.certPem);
    // The anchor is still ca_ alone; what changed against the refused row is that the
    // intermediate's certificate now travels in the file.
    EXPECT_TRUE(cs::verifyBytes(chained, ca_->certPem).ok);
}

TEST_F(CodeSignTest, ToolCommandLine)
{
    zvtest::TempDir dir("signtool");
    writeFile(dir.file("ca.pem"), ca_->certPem);
    writeFile(dir.file("other.pem"), otherCa_->certPem);
    writeFile(dir.file("signer.pem"), signer_->certPem);
    writeFile(dir.file("signer.key"), signer_->keyPem);
    // The mode matters twice: the signed copy takes it over, and that copy is later started as a
    // program.
    writeFile(dir.file("setup.sh"), payload_, 0755);

    int status = -1;
    // The call returns the output as text and stores the exit status through the pointer; the
    // checks below use both.
    std::string out = shexec_foreground_args({ZV_SIGNTOOL, "usable"}, &status, false, true);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "usable\n");

    out = shexec_foreground_args({ZV_SIGNTOOL, "sign", "--signer", dir.file("signer.pem"), "--key",
                                  dir.file("signer.key"), "--in", dir.file("setup.sh"), "--out",
                                  dir.file("signed.sh")},
                                 &status, false, true);
    ASSERT_EQ(status, 0) << out;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("signed.sh").c_str(), &st), 0);
    // The tool masks the input's mode with 0755, which leaves 0755 whole. The check also counts on
    // a umask that takes none of these bits away, such as 022.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the signed file keeps the input's mode";

    out = shexec_foreground_args({ZV_SIGNTOOL, "verify", "--cacerts", dir.file("ca.pem"), "--in",
                                  dir.file("signed.sh")},
                                 &status, false, true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verification passed"), std::string::npos);

    out = shexec_foreground_args({ZV_SIGNTOOL, "verify", "--cacerts", dir.file("other.pem"), "--in",
                                  dir.file("signed.sh")},
                                 &status, false, true);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("verification failed"), std::string::npos);

    out = shexec_foreground_args({ZV_SIGNTOOL, "verify", "--cacerts", dir.file("missing.pem"), "--in",
                                  dir.file("signed.sh")},
                                 &status, false, true);
    // missing.pem is never written. A CA file that cannot be used is a failed verification with
    // status 1, not a usage error.
    EXPECT_EQ(status, 1) << out;

    // The signed script runs as it is: the shell stops at "exit".
    out = shexec_foreground_args({dir.file("signed.sh")}, &status, false, true);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "hello\n");

    // No verb, a missing --cacerts, a word too many after usable, an unknown verb and a repeated
    // option. These are refused before a file is opened, so "a", "b" and "c" need not exist.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{ZV_SIGNTOOL}, {ZV_SIGNTOOL, "verify", "--in", dir.file("signed.sh")},
          {ZV_SIGNTOOL, "usable", "extra"}, {ZV_SIGNTOOL, "frobnicate"},
          {ZV_SIGNTOOL, "verify", "--cacerts", "a", "--cacerts", "b", "--in", "c"}}) {
        shexec_foreground_args(bad, &status, false, true);
        EXPECT_EQ(status, 2) << bad.size();
    }
}

// What the sign mode writes is a standard detached signature: openssl cms
// accepts the split parts.
TEST_F(CodeSignTest, OpensslAcceptsTheSignature)
{
    zvtest::TempDir dir("signtool");
    const std::string file = cs::signedFile(payload_, signer_->certPem, signer_->keyPem);
    cs::Layout l;
    std::string e;
    ASSERT_TRUE(cs::findSignature(file, l, e));
    // Only the payload is the signed content. The signature is cut by its own offset and size,
    // which leaves out the trailer behind it.
    writeFile(dir.file("content"), file.substr(0, l.payloadSize));
    writeFile(dir.file("sig.der"), file.substr(l.signatureOffset, l.signatureSize));
    writeFile(dir.file("ca.pem"), ca_->certPem);
    int status = -1;
    // -binary keeps openssl from translating line ends, which would change the signed bytes.
    // Purpose "any" is needed because openssl cms otherwise expects a certificate for S/MIME
    // signing, while this one is for code signing.
    const std::string out = shexec_foreground_args(
        {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", dir.file("sig.der"), "-content",
         dir.file("content"), "-CAfile", dir.file("ca.pem"), "-purpose", "any", "-out", "/dev/null"},
        &status, false, true);
    EXPECT_EQ(status, 0) << out;
}

} // namespace
