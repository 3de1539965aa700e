// The update the test appliance offers, taken by the client's own socket
// classes: TLS with the appliance's CA, the application switch, the version
// line, then the update exchange, the download, script_signtool and the
// installer start. A signature by the site's code-signing CA runs the
// installer; another CA's, an expired signer's, or a wrong size never do.
#include "session/update/CAutoUpdaterClient.h"
#include "session/update/SocketUpdateChannel.h"
#include "session/update/tests/update_test_util.h"

#include "config/CINIFileConfigDB.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"
#include "misc/Socket/src/tls/http_client.h"
#include "testing/appliance/tests/cpp/appliance_process.h"
#include "misc/util/tests/exception_text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Runs the client's updater against a live appliance process and judges each outcome by two
// traces: the number of terminateProcess calls and the record file left by the offered script. The
// fixture starts the appliance and writes an older client version to a settings file. offer sends
// a JSON command, with the script's text escaped by jsonString, and returns the signing CA's text.
// exchange then makes one connection and gives the updater that text to trust, so offer has to
// come first.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned, bytes of 0x80 and above do not fall under the 0x20 test and pass through
    // unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Counts the call instead of ending the process, because the test runs in that same process.
class Updater : public CAutoUpdaterClient {
public:
    using CAutoUpdaterClient::CAutoUpdaterClient;
    void terminateProcess() override { ++terminated; }
    int terminated = 0;
};

class ApplianceUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(appliance_.start({"--workdir", dir_.path() + "/appliance", "--ping-interval", "0", "--version",
                                      "9.9.9;99999;2026-12-01;", "--lifetime", "300"}))
            << appliance_.output();
        port_ = appliance_.port();

        db_ = std::make_unique<CINIFileConfigDB>(dir_.path() + "/settings.ini");
        // These three values make the client out of date against the version the appliance was
        // started with.
        db_->writeValue("build_version", "9.0");
        db_->writeValue("build_revision", "900");
        db_->writeValue("build_date", "2026-01-01");
        std::filesystem::create_directories(dir_.path() + "/app");
        std::filesystem::create_directories(dir_.path() + "/tmp");
        updater_ = std::make_unique<Updater>(*db_);
    }
    void TearDown() override { appliance_.stop(); }

    // Sets the offer; the code-signing CA's PEM text.
    std::string offer(const std::string& extra)
    {
        // A fresh id for each command ties the reply waited for below to this offer and not to an
        // earlier one.
        const int id = ++ids_;
        appliance_.child().send("{\"cmd\":\"offer_update\",\"id\":" + std::to_string(id) + ",\"name\":\"setup.sh\",\"content\":" +
                     jsonString(updtest::recorderScript(record())) + extra + "}\n");
        const std::string ca =
            appliance_.child().waitFor("\"id\": " + std::to_string(id) + ", \"ok\": true, \"codesign_ca\": \"([^\"]+)\"", 60000);
        EXPECT_FALSE(ca.empty()) << appliance_.child().output();
        return updtest::readFile(ca);
    }
    std::string record() const { return dir_.path() + "/record.txt"; }

    // One connection: the switch, the version line, the update exchange.
    std::string exchange(const std::string& caPem)
    {
        CAutoUpdaterClient::Paths p;
        p.downloadDir = dir_.path() + "/home/.local/share/brand-au/";
        p.programPath = "/opt/client/zvclient";
        p.toolPath = ZV_SIGNTOOL;
        p.appDir = dir_.path() + "/app/";
        p.tempDir = dir_.path() + "/tmp";
        p.caCerts = caPem;
        updater_->setPaths(p);
        // An earlier exchange may have stored a time before which no new attempt is made. Without
        // clearing it, the later rows of a test would be turned away as too early.
        db_->writeValue("autoupdate_delay_timestamp", "");

        CTCPSocket tcp(true);
        if (!tcp.connect("localhost", port_, 10000))
            return "<no connection>";
        CTCPSSLClientSocket tls(true, true);
        tls.adoptConnection(tcp);
        // 101 is the HTTP status for switching protocols; with any other answer the update
        // exchange cannot begin.
        if (appliancetest::applicationSwitch(tls) != 101)
            return "<no switch>";
        CTCPStream stream(&tls);
        if (!stream.dataAvailable(10000))
            return "<no version line>";
        char line[4096];
        int error = 0;
        // The version line has to be consumed here, because the updater takes the next line it
        // reads as the offered file name.
        if (tls.readLine(line, sizeof line, error) <= 0)
            return "<no version line>";
        const std::string first = line;
        // The version is the part before the first '|'. Without one, find gives npos and substr
        // returns the whole line.
        const OmniraVersion server = OmniraVersion::fromString(first.substr(0, first.find('|')));
        update::SocketUpdateChannel channel(tls);
        return zvtest::exceptionText(
            [&] { CAutoUpdaterClient::performAutoUpdateProtocol(updater_.get(), channel, server, {}, nullptr); });
    }

    // Members are destroyed in reverse order: the updater goes before the settings it was built
    // on, and the directory last.
    tlstest::TempDir dir_;
    appliancetest::ApplianceProcess appliance_;
    uint16_t port_ = 0;
    std::unique_ptr<CINIFileConfigDB> db_;
    std::unique_ptr<Updater> updater_;
    int ids_ = 0;
};

TEST_F(ApplianceUpdate, GoodSignatureRunsTheInstaller)
{
    const std::string ca = offer(",\"args\":\"--from-appliance\"");
    const std::string error = exchange(ca);
    EXPECT_EQ(updater_->terminated, 1) << error;
    ASSERT_TRUE(updtest::waitForRecord(record()));
    const std::string rec = updtest::readFile(record());
    // The server's argument comes first; the client appends the --old-dir pair with the appDir
    // from its paths.
    EXPECT_NE(rec.find("arg=--from-appliance\narg=--old-dir\narg=" + dir_.path() + "/app/\n"), std::string::npos)
        << rec;
    EXPECT_NE(rec.find("cwd=/\n"), std::string::npos) << rec;
}

TEST_F(ApplianceUpdate, RefusedOffersNeverRun)
{
    // This CA serves as the anchor for all rows, so a changed signer is judged against the CA of a
    // good offer.
    const std::string ca = offer("");
    for (const std::string& extra : {std::string(",\"signer\":\"other\""), std::string(",\"signer\":\"expired\""),
                                     std::string(",\"signer\":\"none\""), std::string(",\"size_delta\":1"),
                                     std::string(",\"size_delta\":-1")}) {
        offer(extra);
        const std::string error = exchange(ca);
        // The count and the record are shared by the rows, so an installer started by one row
        // would fail the later ones as well.
        EXPECT_EQ(updater_->terminated, 0) << extra;
        EXPECT_FALSE(updtest::exists(record())) << extra;
        // A wrong size is found during the download and carries its step tag. A bad signature gets
        // through the download and stops only at the start of the installer, which has another
        // text.
        const bool sizeCase = extra.find("size_delta") != std::string::npos;
        EXPECT_NE(error.find(sizeCase ? "(3gws)" : "did not execute"), std::string::npos) << extra << ": " << error;
    }
}

} // namespace
