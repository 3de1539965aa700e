// The program itself with "enable_p2p" "1": a representative's session of
// the tests' own (the representative-side program: the project's router,
// cluster and P2P manager) logs in first, the appliance lists it as a
// representative of the customer's conference, and it starts an attempt
// toward the program's router. The program's manager asks the Director who
// stands behind the sending router, takes the request and offers the
// direct link; echoes then go over it and come back over the hub when it
// is cut. The direct connector refuses loopback addresses, so all of this
// runs in a network namespace with an address of its own. In the ICE case
// the namespace refuses TCP to its own addresses (as a firewall letting only
// UDP through would), so the direct connectors fail and the attempt goes on
// to ICE, gathering over a STUN server (coturn in STUN-only mode) there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "client/tests/spawn_program.h"
#include "config/site/SiteFile.h"
#include "misc/Socket/src/tests/netns_util.h"
#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"
#include "router/cluster/tests/cluster_test_util.h"
#include "router/p2p/P2PManager.h"

using clustertest::ClientSide;
using clustertest::ClusterAppliance;
using clustertest::eventually;
using clustertest::jsonField;

namespace {

bool inNamespace()
{
    const char* v = std::getenv("ZV_P2P_NETNS");
    return v != nullptr && std::string(v) == "1";
}

// As root a network namespace alone; otherwise a user namespace too.
std::string unshareOptions() { return ::geteuid() == 0 ? "-n" : "-rn"; }

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr const char* kStunAddress = "10.79.0.1";
constexpr uint16_t kStunPort = 3478;

// A STUN binding request to the namespace's server answered within a bounded wait.
bool stunAnswers()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 200000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kStunAddress, &a.sin_addr);
    a.sin_port = htons(kStunPort);
    const unsigned char request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) {
        ::sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        unsigned char reply[512];
        ok = ::recv(s, reply, sizeof reply, 0) >= 20 && reply[0] == 1 && reply[1] == 1;
    }
    ::close(s);
    return ok;
}

class ProgramP2P : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        rep.reset();
        appliance.reset();
        if (stun_ > 0) {
            ::kill(stun_, SIGTERM);
            ::waitpid(stun_, nullptr, 0);
        }
        clustertest::clearSite();
    }

    enum class Link { kNone, kDirect, kIce };

    // coturn answering STUN only, on the namespace's first address.
    void startStun()
    {
        ASSERT_EQ(::access("/usr/bin/turnserver", X_OK), 0) << "coturn's turnserver is a test dependency";
        const std::string port = std::to_string(kStunPort);
        const std::string log = stunDir.path() + "/turnserver.log";
        stun_ = ::fork();
        ASSERT_GE(stun_, 0);
        if (stun_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl("/usr/bin/turnserver", "turnserver", "--stun-only", "--listening-ip", kStunAddress,
                    "--listening-port", port.c_str(), "--no-cli", "--no-tls", "--no-dtls", "-n", "--log-file", "stdout",
                    nullptr);
            ::_exit(127);
        }
        ASSERT_TRUE(stunAnswers()) << readAll(log);
    }

    // The appliance, the representative logged in, then the program.
    void start(Link link)
    {
        ASSERT_TRUE(netnstest::sh("ip link set lo up && ip link add v0 type veth peer name v1 && "
                                  "ip addr add 10.79.0.1/24 dev v0 && ip addr add 10.79.0.2/24 dev v1 && "
                                  "ip link set v0 up && ip link set v1 up"));
        std::string stunValues;
        if (link == Link::kIce) {
            // Local delivery is looked up after the refusal; the appliance
            // stays reachable on 127.0.0.1.
            ASSERT_TRUE(netnstest::sh("ip rule add pref 10 ipproto tcp to 10.79.0.0/24 prohibit && "
                                      "ip rule del pref 0 && ip rule add pref 100 lookup local"));
            startStun();
            ASSERT_FALSE(HasFatalFailure());
            stunValues = std::string(", \"p2p_stunserver_address\": \"") + kStunAddress +
                         "\", \"p2p_stunserver_port\": \"" + std::to_string(kStunPort) + "\"";
        }
        appliance = std::make_unique<ClusterAppliance>(applianceDir.path(), std::vector<std::string>{"--company", company});
        ASSERT_TRUE(appliance->ok()) << appliance->child->output();
        appliance->command(std::string("\"cmd\": \"set\", \"private\": {\"enable_p2p\": \"") +
                           (link == Link::kNone ? "0" : "1") + "\"" + stunValues + "}");
        clustertest::installSite(appliance->cacertDer);
        rep = std::make_unique<ClientSide>(repDir);
        ASSERT_EQ(rep->login(appliance->port(1)), "<no exception>");
        mrs::P2PManagerOptions options;
        mrs::P2PLinkManager::install(rep->master->getRouter(), options);
        if (link == Link::kIce)
            rep->cluster.createP2PManager(3, kStunAddress, kStunPort);
        else
            rep->cluster.createP2PManager(3, "", 0);

        const std::string bytes = site::encodeSiteFile(
            {{"COMPANY", company}, {"HOSTS", "127.0.0.1:" + std::to_string(appliance->port(1))},
             {"WWWHOST", "127.0.0.1:" + std::to_string(appliance->port(1))}, {"PRODUCT", "palvero"}, {"QA", "0"},
             {"IPV6", "0"}, {"CACERT", joinEscapedList({appliance->cacertDer}, ';')}, {"VERIFY_INTERNAL", "1"}},
            readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"), site::builtinKeys().cipherKey);
        const std::string dir = clientDir.path();
        std::ofstream(dir + "/server.lic", std::ios::binary) << bytes;
        std::ofstream(dir + "/blog.ini") << "[blog/t]\noutput=" << dir << "/log.txt\ncategory.ALL=INFO\ncategory.MRS_P2P=DBG2\n"
                                         << "category.MRS_P2P_IL=DBG2\n";
        std::ofstream(dir + "/key.txt") << "SESSIONKEY1";
        ::chmod((dir + "/key.txt").c_str(), 0600);
        std::filesystem::create_symlink(ZV_APP_BINARY, dir + "/zvclient");
        pid_ = clienttest::spawnProgram(ZV_APP_BINARY, {dir + "/zvclient", "--qc-key-info", "@" + dir + "/key.txt"},
                                        dir, dir + "/err.txt");
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(eventually([&] { return field("phase") == "ready" && !field("feeder").empty(); }, 60000))
            << "ERR[" << readAll(clientDir.path() + "/err.txt") << "] LOG[" << readAll(clientDir.path() + "/log.txt") << "] " << exitText();
        customerRouter = static_cast<uint32_t>(std::stoul(field("client_router")));
        feeder = mrs::RAddress(field("feeder"));
    }

    // A field of the newest session (the program's).
    std::string field(const std::string& name)
    {
        const std::string status = appliance->status(1);
        const size_t last = status.rfind("\"session\": ");
        return last == std::string::npos ? std::string() : jsonField(status, name, last);
    }

    std::string exitText()
    {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return "running";
        pid_ = -1;
        return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status));
    }

    mrs::CMessageRouter& repRouter() { return rep->master->getRouter(); }
    bool linked() { return repRouter().hasConnectionTo(customerRouter); }

    void listRepresentative()
    {
        appliance->command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gstype\": \"rep\", \"gsnumber\": \"" +
                           rep->master->getSessionNumber() + "\"");
    }

    void attempt()
    {
        ASSERT_EQ(repRouter().attemptDirectConnection(mrs::RAddress(1, customerRouter, 2), 3), 1);
    }

    // Numbered echoes of the program's conference; true when all come back in order.
    bool echoes(int count, const std::string& tag)
    {
        auto box = repRouter().createMailbox();
        const mrs::RAddress own = box->allocateAddress(0);
        for (int i = 0; i < count; ++i) {
            const std::string payload =
                "LocalService\n" + mapToEscapedString({{"action", "Echo"},
                                                       {"message", tag + std::to_string(i)},
                                                       {"paddingSize", "2000"},
                                                       {"responseAddress", own.toString()}});
            if (box->write(feeder, payload, 10000) <= 0)
                return false;
            mrs::RMailboxMessage m;
            if (!box->read(m, 20000))
                return false;
            const size_t nl = m.payload.find('\n');
            if (nl == std::string::npos)
                return false;
            const StringMap values = escapedStringToMap(m.payload.substr(nl + 1));
            const auto it = values.find("message");
            if (it == values.end() || it->second != tag + std::to_string(i))
                return false;
        }
        return true;
    }

    size_t hubFrames()
    {
        const std::string events = appliance->command("\"cmd\": \"events\", \"event\": \"hub\"");
        size_t n = 0;
        for (size_t at = events.find("\"event\": \"hub\""); at != std::string::npos;
             at = events.find("\"event\": \"hub\"", at + 1))
            ++n;
        return n;
    }

    const std::string company = "p2p_company_" + std::to_string(::getpid());
    tlstest::TempDir applianceDir;
    zvtest::TempDir repDir;
    zvtest::TempDir clientDir;
    zvtest::TempDir stunDir;
    std::unique_ptr<ClusterAppliance> appliance;
    std::unique_ptr<ClientSide> rep;
    pid_t pid_ = -1;
    pid_t stun_ = -1;
    uint32_t customerRouter = 0;
    mrs::RAddress feeder;
};

}  // namespace

TEST_F(ProgramP2P, TheProgramFormsADirectLinkAndFallsBackWhenItIsCut)
{
    if (!inNamespace()) {
        netnstest::rerunUnderUnshare(unshareOptions(), "ZV_P2P_NETNS", "ProgramP2P.TheProgramFormsADirectLinkAndFallsBackWhenItIsCut");
        return;
    }
    start(Link::kDirect);
    ASSERT_FALSE(HasFatalFailure());
    listRepresentative();
    ASSERT_TRUE(echoes(3, "hub"));
    attempt();
    ASSERT_TRUE(eventually([&] { return linked(); }, 60000)) << readAll(clientDir.path() + "/log.txt");
    EXPECT_NE(readAll(clientDir.path() + "/log.txt").find("Received p2p request p2p.remote.3."), std::string::npos);
    const size_t before = hubFrames();
    EXPECT_TRUE(echoes(100, "direct"));
    EXPECT_LT(hubFrames() - before, 20u) << "the echoes went over the direct link";

    repRouter().removeDirectConnection(mrs::RAddress(1, customerRouter, 0));
    ASSERT_TRUE(eventually([&] { return !linked(); }));
    const size_t cut = hubFrames();
    EXPECT_TRUE(echoes(20, "back"));
    EXPECT_GE(hubFrames() - cut, 40u);
}

TEST_F(ProgramP2P, WithoutEnableP2PTheProgramHasNoManager)
{
    if (!inNamespace()) {
        netnstest::rerunUnderUnshare(unshareOptions(), "ZV_P2P_NETNS", "ProgramP2P.WithoutEnableP2PTheProgramHasNoManager");
        return;
    }
    start(Link::kNone);
    ASSERT_FALSE(HasFatalFailure());
    listRepresentative();
    // Nothing answers at the manager's handler: the appliance sees the
    // request relayed and the program's router reports the address unreachable.
    const size_t before = hubFrames();
    attempt();
    ASSERT_TRUE(eventually([&] { return hubFrames() >= before + 2; }));
    EXPECT_TRUE(echoes(3, "hub"));
    EXPECT_FALSE(linked());
    EXPECT_EQ(readAll(clientDir.path() + "/log.txt").find("Received p2p request"), std::string::npos);
}

TEST_F(ProgramP2P, TheProgramFormsAnIceLinkOverStunAndFallsBackWhenItIsCut)
{
    if (!inNamespace()) {
        netnstest::rerunUnderUnshare(unshareOptions(), "ZV_P2P_NETNS",
                                     "ProgramP2P.TheProgramFormsAnIceLinkOverStunAndFallsBackWhenItIsCut");
        return;
    }
    start(Link::kIce);
    ASSERT_FALSE(HasFatalFailure());
    listRepresentative();
    ASSERT_TRUE(echoes(3, "hub"));
    attempt();
    ASSERT_TRUE(eventually([&] { return linked(); }, 90000)) << readAll(clientDir.path() + "/log.txt");
    const std::string log = readAll(clientDir.path() + "/log.txt");
    EXPECT_NE(log.find("direct connect failed for 10.79.0."), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("STUN server: \"") + kStunAddress + ":" + std::to_string(kStunPort) + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("set_state(4)"), std::string::npos) << "the program's ICE stream is ready";
    const size_t before = hubFrames();
    EXPECT_TRUE(echoes(100, "ice"));
    EXPECT_LT(hubFrames() - before, 20u) << "the echoes went over the ICE link";

    repRouter().removeDirectConnection(mrs::RAddress(1, customerRouter, 0));
    ASSERT_TRUE(eventually([&] { return !linked(); }));
    const size_t cut = hubFrames();
    EXPECT_TRUE(echoes(20, "back"));
    EXPECT_GE(hubFrames() - cut, 40u);
}
