// DNS service names (_service._tcp.domain) and their SRV lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CHostname {
public:
    CHostname(const char* name = nullptr) : name_(name != nullptr ? name : "") {}  // NOLINT
    virtual ~CHostname() = default;
    const std::string& getName() const { return name_; }
    bool operator==(const CHostname& other) const { return name_ == other.name_; }

private:
    std::string name_;
};

class CHostnameAndPort {
public:
    CHostnameAndPort() = default;
    CHostnameAndPort(const CHostname& host, uint16_t port) : host_(host), port_(port) {}
    virtual ~CHostnameAndPort() = default;
    const CHostname& getHost() const { return host_; }
    uint16_t getPort() const { return port_; }
    bool operator==(const CHostnameAndPort& other) const { return host_ == other.host_ && port_ == other.port_; }

private:
    CHostname host_;
    uint16_t port_ = 0;
};

// Priority (ascending) -> targets in the order they should be tried.
typedef std::map<int, std::vector<CHostnameAndPort>> SrvTargets;

class CNetworkServiceName {
public:
    enum Protocol { TCP = 0, UDP = 1 };

    // Throws "CNetworkServiceName -- invalid service hostname: '<text>'".
    explicit CNetworkServiceName(const std::string& text);
    virtual ~CNetworkServiceName() = default;

    const std::string& getService() const { return service_; }
    const std::string& getDomain() const { return domain_; }
    int getProtocol() const { return protocol_; }

    // "_" + service + "._tcp." (or "._udp.") + domain
    std::string toString() const;
    // Empty when nothing usable was found; failures are logged, not thrown.
    SrvTargets resolve() const;

private:
    std::string service_;
    std::string domain_;
    int protocol_ = TCP;
};

// Reads a DNS answer to an SRV query. reportedLength is what the resolver
// returned; only min(reportedLength, bufferSize) bytes are ever read.
SrvTargets parseSrvAnswer(const std::string& queryName, const uint8_t* answer, int reportedLength,
                          size_t bufferSize);
