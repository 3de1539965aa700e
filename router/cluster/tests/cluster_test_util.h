// The router cluster against the test appliance run as a cluster of three
// nodes (each with its own listener), for the tests and the benchmark: a primary session of the tests' own
// that logs in with the customer's line, the real dispatcher and session
// services, the connection factory, and the appliance's control channel.
#pragma once

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/AThread.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/temp_dir.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "router/tests/router_test_util.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/HandshakeLines.h"
#include "session/tests/session_test_util.h"

namespace clustertest {

// A field of a one-line JSON answer: a string's text, else the raw value.
inline std::string jsonField(const std::string& json, const std::string& name, size_t from = 0)
{
    const std::string key = "\"" + name + "\": ";
    size_t at = json.find(key, from);
    if (at == std::string::npos)
        return std::string();
    at += key.size();
    if (json[at] == '"') {
        std::string out;
        for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\' && i + 1 < json.size())
                ++i;
            out += json[i];
        }
        return out;
    }
    return json.substr(at, json.find_first_of(",}]", at) - at);
}

inline std::string jsonQuote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The appliance process of three nodes (or as many as asked for) and the
// control commands to it.
class ClusterAppliance {
public:
    explicit ClusterAppliance(const std::string& workdir, std::vector<std::string> extra = {}, int nodes = 3)
        : nodeCount(nodes)
    {
        std::vector<std::string> argv{ZV_PYTHON, "-B", ZV_APPLIANCE, "--workdir", workdir, "--session-key",
                                      "SESSIONKEY1", "--nodes", std::to_string(nodes), "--company", "acme",
                                      "--heartbeat-limit", "3600", "--lifetime", "600"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<tlstest::Child>(argv);
        first = child->waitFor("(\\{\"port\"[^\\n]*\\})\\n", 60000);
        if (first.empty())
            return;
        const std::regex node("\\{\"node_id\": ([0-9]+), \"port\": ([0-9]+)\\}");
        for (std::sregex_iterator it(first.begin(), first.end(), node), end; it != end; ++it)
            ports.push_back(static_cast<uint16_t>(std::stoi((*it)[2].str())));
        cacertDer = tlstest::readFile(jsonField(first, "cacert_der"));
    }
    ~ClusterAppliance()
    {
        if (child)
            child->send("{\"cmd\":\"quit\"}\n");
    }
    bool ok() const { return ports.size() == static_cast<size_t>(nodeCount) && !cacertDer.empty(); }

    // One control command (members of its JSON object); its answer line.
    std::string command(const std::string& members, bool expectOk = true)
    {
        const int id = ++lastId;
        child->send("{\"id\": " + std::to_string(id) + ", " + members + "}\n");
        const std::string answer = child->waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", 60000);
        if (expectOk && answer.find("\"ok\": true") == std::string::npos)
            failures.push_back(members + " -> " + answer);
        return answer;
    }
    // The private values the appliance keeps for the newest session of a node.
    std::string status(int node = 1) { return command("\"cmd\": \"status\", \"node\": " + std::to_string(node)); }
    uint16_t port(int node) const { return ports.at(static_cast<size_t>(node - 1)); }

    int nodeCount;
    std::unique_ptr<tlstest::Child> child;
    std::string first;
    std::vector<uint16_t> ports;
    std::string cacertDer;
    int lastId = 0;
    // Commands that were not answered "ok" (the tests check it is empty).
    std::vector<std::string> failures;
};

// Polls until cond holds; bounded, with the longer limit network steps need.
inline bool eventually(const std::function<bool()>& cond, int timeoutMs = 20000)
{
    return routertest::eventually(cond, timeoutMs);
}

// The client's side: the factory, the cluster, the dispatcher over it, the
// session services and the primary session.
struct ClientSide {
    explicit ClientSide(const zvtest::TempDir& dir)
        : proxyDb(dir.file("proxy-settings.ini"))
        , db(dir.file("settings.ini"))
        , factory(&proxyDb, nullptr, 'n')
    {
        db.writeValue("build_version", "9.9.9");
        db.writeValue("build_revision", "99999");
        db.writeValue("build_date", "2026-12-01");
        factory.setAutoProxyDetection(false);
        dispatcher.setDefaultCallDelegator(&direct, false);
        master = std::make_unique<sessiontest::TestMaster>(&db, services, false);
        master->setCluster(&cluster);
    }
    ~ClientSide()
    {
        master.reset();
        dispatcher.setDefaultCallDelegator(nullptr, false);
    }

    std::unique_ptr<CTCPSocket> connectPrimary(uint16_t port)
    {
        ProxyConnectSettings settings;
        settings.timeout = 30;
        return factory.connectTcpSocket("localhost", port, "palvero support desk customer", settings);
    }
    // What the customer client does: deinitialize, handshake, initialize.
    // A live link to the appliance goes first (the customer client logs in
    // again only once the link is lost).
    std::string login(uint16_t port)
    {
        cluster.deinitialize();
        dropPrimaryLink();
        return zvtest::exceptionText([&] {
            master->handshake(connectPrimary(port), {});
            cluster.initialize(master.get());
        });
    }

    void dropPrimaryLink()
    {
        if (master->getServerRouterId() <= 0)
            return;
        const auto server = static_cast<uint32_t>(master->getServerRouterId());
        if (!master->getRouter().hasConnectionTo(server))
            return;
        master->getRouter().shutdownRemoteConnections(2);
        eventually([&] { return !master->getRouter().hasConnectionTo(server); }, 10000);
    }

    CINIFileConfigDB proxyDb;
    CINIFileConfigDB db;
    COmniraConnectionFactory factory;
    mrs::CMessageRouterCluster cluster{factory};
    DirectCallDelegator direct;
    message_dispatcher::CDispatcher dispatcher{&cluster};
    gws::CGatewaySessionServices services{dispatcher, &cluster};
    std::unique_ptr<sessiontest::TestMaster> master;
};

// Site values the TLS peers and the version hashes need.
inline void installSite(const std::string& caDer)
{
    CEnvironment::SetSiteValue("CACERT", joinEscapedList({caDer}, ';'));
    CEnvironment::SetSiteValue("VERIFY_INTERNAL", "1");
    CEnvironment::SetSiteValue("COMPANY", "acme");
}

inline void clearSite()
{
    CEnvironment::SetSiteValue("CACERT", "");
    CEnvironment::SetSiteValue("VERIFY_INTERNAL", "");
    CEnvironment::SetSiteValue("COMPANY", "");
}

}  // namespace clustertest
