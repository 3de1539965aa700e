// The mDNS query client: one question (a PTR question for the proxy
// service) multicast on every usable interface address, IPv4 and IPv6, and
// the replies read until a deadline. Replies are outside input: names are
// read with bounds (no compression loops, no pointer outside the datagram
// or forward of its own place) and an answer is taken only when it answers
// the question asked, from an address on the link it came in on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "connection/ProxyConfig.h"

namespace mdns_cpp {

struct QueryResult {
    struct Srv {
        uint16_t priority = 0;
        uint16_t weight = 0;
        uint16_t port = 0;
        std::string target;
    };
    std::string ptrName;
    std::string ipv4Address;
    std::string ipv6Address;
    Srv srv;
    std::vector<std::pair<std::string, std::string>> txt;
};

// Where a datagram came from and the link it came in on.
struct Origin {
    sockaddr_storage sender{};
    sockaddr_storage local{};    // the receiving socket's interface address
    sockaddr_storage netmask{};  // that address's netmask (family 0: none known)
    unsigned interfaceIndex = 0;
};

class mDNS {
public:
    static constexpr size_t kMaxSockets = 32;
    static constexpr size_t kBufferSize = 2048;
    static constexpr size_t kMaxTxt = 128;
    static constexpr size_t kMaxName = 256;
    static constexpr int kMaxPointers = 16;
    static constexpr int kMaxLabels = 64;

    typedef std::function<void(const QueryResult&)> ResultHandler;

    // One query; waitSeconds is the whole time spent reading replies, however
    // many arrive. Throws std::runtime_error("Failed to open any client
    // sockets") when no socket opens.
    std::vector<QueryResult> executeQuery(const std::string& name, uint16_t recordType, const ResultHandler& handler,
                                          int waitSeconds);

    // The question datagram; empty when the name does not fit or has an
    // empty or overlong label.
    static std::vector<uint8_t> buildQuery(const std::string& name, uint16_t recordType, bool unicastResponse);

    // Reads one reply. False when the datagram does not answer the question
    // (type PTR for name) or comes from off-link; result holds what was taken.
    // records counts the records read.
    static bool digest(const uint8_t* data, size_t length, const std::string& question, const Origin& origin,
                       QueryResult& result, size_t* records = nullptr);

    // Reads a (possibly compressed) name at offset; false for a broken one.
    // next: the offset after the name in place.
    static bool readName(const uint8_t* data, size_t length, size_t offset, std::string& name, size_t* next);

    // The sender is on the link of the receiving address.
    static bool onLink(const Origin& origin);
};

// The process-wide sink of the client's diagnostic lines; null restores
// standard output.
void setLogSink(std::function<void(const std::string&)> sink);

}  // namespace mdns_cpp

namespace net {

// The proxy one mDNS answer announces: an HTTP proxy at its IPv4 address.
class ProxyConfigServiceMDNS : public ProxyConfigService {
public:
    explicit ProxyConfigServiceMDNS(const mdns_cpp::QueryResult& result) : result_(result) {}
    // One discovery: the answers to "_qzp-" + COMPANY + "._tcp.local.".
    static std::vector<mdns_cpp::QueryResult> Profiles();
    static std::string serviceName();
    bool GetProxyConfig(ProxyConfig& config) override;
    bool GetProxyConfig(ProxyConfig* config) { return config != nullptr && GetProxyConfig(*config); }
    const mdns_cpp::QueryResult& result() const { return result_; }

    // Seconds Profiles waits for answers.
    static constexpr int kWaitSeconds = 2;

private:
    mdns_cpp::QueryResult result_;
};

void installMDNSProxySource();

}  // namespace net
