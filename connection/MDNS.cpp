#include "connection/MDNS.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"

namespace mdns_cpp {
namespace {

std::mutex& sinkLock()
{
    static std::mutex m;
    return m;
}

std::function<void(const std::string&)>& sink()
{
    static std::function<void(const std::string&)> s;
    return s;
}

void logLine(const std::string& line)
{
    std::function<void(const std::string&)> s;
    {
        std::lock_guard<std::mutex> lock(sinkLock());
        s = sink();
    }
    if (s) {
        s(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

uint16_t read16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

std::string lowerNoDot(std::string s)
{
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string addressText(const sockaddr_storage& a)
{
    char host[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return port == 0 ? host : std::string(host) + ":" + std::to_string(port);
    }
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return port == 0 ? host : "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

const char* typeName(uint16_t type, char* buf, size_t size)
{
    switch (type) {
    case 1:
        return "A";
    case 12:
        return "PTR";
    case 16:
        return "TXT";
    case 28:
        return "AAAA";
    case 33:
        return "SRV";
    case 255:
        return "ANY";
    default:
        std::snprintf(buf, size, "type %u", unsigned(type));
        return buf;
    }
}

struct Record {
    uint16_t type;
    std::string owner;  // lower case, no final dot
    std::string target;  // PTR and SRV targets, the same form
    std::string rawTarget;
    QueryResult::Srv srv;
    std::string address;
    std::vector<std::pair<std::string, std::string>> txt;
};

void readTxt(const uint8_t* data, size_t length, Record& r)
{
    size_t pos = 0;
    for (size_t strings = 0; pos < length && strings < mDNS::kMaxTxt; ++strings) {
        const size_t n = data[pos];
        if (pos + 1 + n > length)
            break;
        const std::string s(reinterpret_cast<const char*>(data + pos + 1), n);
        pos += 1 + n;
        if (s.empty() || s[0] == '=')
            continue;
        const size_t eq = s.find('=');
        bool printable = true;
        for (size_t i = 0; i < std::min(eq, s.size()); ++i)
            if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) > 0x7e)
                printable = false;
        if (!printable)
            continue;
        if (eq == std::string::npos)
            r.txt.emplace_back(s, std::string());
        else
            r.txt.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    }
}

}  // namespace

void setLogSink(std::function<void(const std::string&)> s)
{
    std::lock_guard<std::mutex> lock(sinkLock());
    sink() = std::move(s);
}

bool mDNS::readName(const uint8_t* data, size_t length, size_t offset, std::string& name, size_t* next)
{
    name.clear();
    size_t pos = offset;
    bool jumped = false;
    int pointers = 0;
    int labels = 0;
    for (;;) {
        if (pos >= length)
            return false;
        const uint8_t b = data[pos];
        if ((b & 0xc0) == 0xc0) {
            if (pos + 1 >= length)
                return false;
            const size_t target = (static_cast<size_t>(b & 0x3f) << 8) | data[pos + 1];
            if (!jumped && next != nullptr)
                *next = pos + 2;
            jumped = true;
            // Only backwards, and not too often: no loop can form.
            if (++pointers > kMaxPointers || target >= pos)
                return false;
            pos = target;
            continue;
        }
        if ((b & 0xc0) != 0)
            return false;
        if (b == 0) {
            if (!jumped && next != nullptr)
                *next = pos + 1;
            return true;
        }
        if (pos + 1 + b > length || ++labels > kMaxLabels)
            return false;
        if (name.size() < kMaxName) {
            name.append(reinterpret_cast<const char*>(data + pos + 1), b);
            name.push_back('.');
            if (name.size() > kMaxName)
                name.resize(kMaxName);
        }
        pos += 1 + b;
    }
}

std::vector<uint8_t> mDNS::buildQuery(const std::string& name, uint16_t recordType, bool unicastResponse)
{
    std::vector<uint8_t> out = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string n = name;
    if (!n.empty() && n.back() == '.')
        n.pop_back();
    size_t start = 0;
    while (!n.empty()) {
        const size_t dot = n.find('.', start);
        const size_t end = dot == std::string::npos ? n.size() : dot;
        const size_t len = end - start;
        if (len == 0 || len > 63)
            return {};
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), n.begin() + static_cast<std::ptrdiff_t>(start),
                   n.begin() + static_cast<std::ptrdiff_t>(end));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    out.push_back(0);
    const uint16_t cls = unicastResponse ? 0x8001 : 0x0001;
    const uint8_t tail[4] = {uint8_t(recordType >> 8), uint8_t(recordType), uint8_t(cls >> 8), uint8_t(cls)};
    out.insert(out.end(), tail, tail + 4);
    if (out.size() > kBufferSize)
        return {};
    return out;
}

bool mDNS::onLink(const Origin& o)
{
    if (o.sender.ss_family != o.local.ss_family || o.netmask.ss_family != o.local.ss_family)
        return false;
    if (o.sender.ss_family == AF_INET) {
        const uint32_t s = reinterpret_cast<const sockaddr_in*>(&o.sender)->sin_addr.s_addr;
        const uint32_t l = reinterpret_cast<const sockaddr_in*>(&o.local)->sin_addr.s_addr;
        const uint32_t m = reinterpret_cast<const sockaddr_in*>(&o.netmask)->sin_addr.s_addr;
        return m != 0 && (s & m) == (l & m);
    }
    if (o.sender.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&o.sender);
        if (IN6_IS_ADDR_LINKLOCAL(&s->sin6_addr))
            return s->sin6_scope_id == 0 || s->sin6_scope_id == o.interfaceIndex;
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&o.local);
        const auto* m = reinterpret_cast<const sockaddr_in6*>(&o.netmask);
        bool any = false;
        for (int i = 0; i < 16; ++i) {
            any = any || m->sin6_addr.s6_addr[i] != 0;
            if ((s->sin6_addr.s6_addr[i] & m->sin6_addr.s6_addr[i]) !=
                (l->sin6_addr.s6_addr[i] & m->sin6_addr.s6_addr[i]))
                return false;
        }
        return any;
    }
    return false;
}

bool mDNS::digest(const uint8_t* data, size_t length, const std::string& question, const Origin& origin,
                  QueryResult& result, size_t* records)
{
    result = QueryResult();
    size_t counted = 0;
    if (records != nullptr)
        *records = 0;
    if (length < 12)
        return false;
    const uint16_t flags = read16(data + 2);
    const uint16_t qd = read16(data + 4);
    const uint16_t counts[3] = {read16(data + 6), read16(data + 8), read16(data + 10)};
    size_t pos = 12;
    std::string name;
    for (uint16_t i = 0; i < qd; ++i) {
        size_t next = 0;
        if (!readName(data, length, pos, name, &next) || next + 4 > length)
            return false;
        pos = next + 4;
    }
    static const char* const kSections[3] = {"answer", "authority", "additional"};
    std::vector<Record> read;
    const std::string from = addressText(origin.sender);
    for (int section = 0; section < 3; ++section) {
        uint16_t done = 0;
        for (; done < counts[section]; ++done) {
            std::string owner;
            size_t next = 0;
            if (!readName(data, length, pos, owner, &next) || next + 10 > length)
                break;
            const uint16_t type = read16(data + next);
            const uint16_t cls = read16(data + next + 2);
            const uint32_t ttl = (uint32_t(read16(data + next + 4)) << 16) | read16(data + next + 6);
            const size_t rdlen = read16(data + next + 8);
            const size_t rd = next + 10;
            if (rd + rdlen > length)
                break;
            ++counted;
            Record r{};
            r.type = type;
            r.owner = lowerNoDot(owner);
            std::string extra;
            const uint8_t* p = data + rd;
            if (type == 12) {
                std::string target;
                if (rdlen >= 2 && !readName(data, rd + rdlen, rd, target, nullptr))
                    target.clear();
                r.rawTarget = target;
                r.target = lowerNoDot(target);
                extra = " " + target;
            } else if (type == 33) {
                if (rdlen >= 8) {
                    r.srv.priority = read16(p);
                    r.srv.weight = read16(p + 2);
                    r.srv.port = read16(p + 4);
                    if (!readName(data, rd + rdlen, rd + 6, r.srv.target, nullptr))
                        r.srv.target.clear();
                }
                r.target = lowerNoDot(r.srv.target);
                extra = " [SRV " + r.srv.target + " priority " + std::to_string(r.srv.priority) + " weight " +
                        std::to_string(r.srv.weight) + " port " + std::to_string(r.srv.port) + "]";
            } else if (type == 1) {
                char text[INET_ADDRSTRLEN] = "0.0.0.0";
                if (rdlen == 4)
                    ::inet_ntop(AF_INET, p, text, sizeof text);
                r.address = text;
                extra = " " + r.address;
            } else if (type == 28) {
                char text[INET6_ADDRSTRLEN] = "::";
                if (rdlen == 16)
                    ::inet_ntop(AF_INET6, p, text, sizeof text);
                r.address = text;
                extra = " " + r.address;
            } else if (type == 16) {
                readTxt(p, rdlen, r);
            }
            char tbuf[16];
            const bool known = type == 1 || type == 12 || type == 16 || type == 28 || type == 33;
            char tail[96];
            std::snprintf(tail, sizeof tail, " rclass 0x%x ttl %u length %zu", unsigned(cls), unsigned(ttl), rdlen);
            logLine(std::string(known ? "" : "[UNHANDLED] ") + from + " : " + kSections[section] + " " + owner + " " +
                    typeName(type, tbuf, sizeof tbuf) + extra + tail);
            read.push_back(std::move(r));
            pos = rd + rdlen;
        }
        if (done < counts[section])
            break;
    }
    if (records != nullptr)
        *records = counted;

    // Only a reply that answers our question, from the link it came in on.
    if ((flags & 0x8000) == 0) {
        logLine("Ignoring mDNS datagram from " + from + ": not a response");
        return false;
    }
    if (!onLink(origin)) {
        logLine("Ignoring mDNS reply from off-link address " + from);
        return false;
    }
    const std::string asked = lowerNoDot(question);
    std::vector<std::string> names{asked};
    auto named = [&names](const std::string& n) {
        for (const std::string& k : names)
            if (k == n)
                return true;
        return false;
    };
    bool answered = false;
    for (const Record& r : read) {
        if (r.type == 12 && r.owner == asked) {
            answered = true;
            result.ptrName = r.rawTarget;
            if (!r.target.empty() && !named(r.target))
                names.push_back(r.target);
        }
    }
    if (!answered) {
        logLine("Ignoring mDNS reply from " + from + ": it does not answer " + question);
        return false;
    }
    for (const Record& r : read) {
        if (r.type == 33 && named(r.owner)) {
            result.srv = r.srv;
            if (!r.target.empty() && !named(r.target))
                names.push_back(r.target);
        }
    }
    for (const Record& r : read) {
        if (!named(r.owner))
            continue;
        if (r.type == 1)
            result.ipv4Address = r.address;
        else if (r.type == 28)
            result.ipv6Address = r.address;
        else if (r.type == 16)
            result.txt.insert(result.txt.end(), r.txt.begin(), r.txt.end());
    }
    return true;
}

namespace {

struct QuerySocket {
    int fd = -1;
    Origin origin;
};

bool setUp(QuerySocket& q, const ifaddrs& ifa)
{
    const int family = ifa.ifa_addr->sa_family;
    const int on = 1;
    q.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (q.fd < 0)
        return false;
    ::setsockopt(q.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(q.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    q.origin.interfaceIndex = ::if_nametoindex(ifa.ifa_name);
    if (family == AF_INET) {
        std::memcpy(&q.origin.local, ifa.ifa_addr, sizeof(sockaddr_in));
        if (ifa.ifa_netmask != nullptr && ifa.ifa_netmask->sa_family == AF_INET)
            std::memcpy(&q.origin.netmask, ifa.ifa_netmask, sizeof(sockaddr_in));
        const in_addr local = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr)->sin_addr;
        const unsigned char ttl = 1;
        const unsigned char loop = 1;
        ::setsockopt(q.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        ::setsockopt(q.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        ip_mreq req{};
        req.imr_multiaddr.s_addr = htonl(0xe00000fbu);
        req.imr_interface = local;
        if (::setsockopt(q.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
            return false;
        if (::setsockopt(q.fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0)
            return false;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (::bind(q.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            return false;
    } else {
        std::memcpy(&q.origin.local, ifa.ifa_addr, sizeof(sockaddr_in6));
        if (ifa.ifa_netmask != nullptr && ifa.ifa_netmask->sa_family == AF_INET6)
            std::memcpy(&q.origin.netmask, ifa.ifa_netmask, sizeof(sockaddr_in6));
        // The interface's own index, not the system's default: every
        // interface gets the question.
        const unsigned index = q.origin.interfaceIndex;
        const int hops = 1;
        ::setsockopt(q.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        ::setsockopt(q.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        ::setsockopt(q.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
        ipv6_mreq req{};
        ::inet_pton(AF_INET6, "ff02::fb", &req.ipv6mr_multiaddr);
        req.ipv6mr_interface = index;
        if (index == 0 || ::setsockopt(q.fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0)
            return false;
        if (::setsockopt(q.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
            return false;
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        if (::bind(q.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            return false;
    }
    const int fl = ::fcntl(q.fd, F_GETFL, 0);
    return fl >= 0 && ::fcntl(q.fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

std::vector<QuerySocket> openQuerySockets(size_t most)
{
    std::vector<QuerySocket> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        logLine("Unable to get interface addresses");
        return out;
    }
    for (ifaddrs* a = list; a != nullptr && out.size() < most; a = a->ifa_next) {
        if (a->ifa_addr == nullptr)
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (a->ifa_addr->sa_family == AF_INET) {
            const in_addr v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
            if (v4.s_addr == htonl(INADDR_LOOPBACK))
                continue;
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            static const uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
            if (IN6_IS_ADDR_LOOPBACK(&v6) || std::memcmp(&v6, kMapped, 16) == 0)
                continue;
            ::inet_ntop(AF_INET6, &v6, text, sizeof text);
        } else {
            continue;
        }
        QuerySocket q;
        if (setUp(q, *a)) {
            logLine(std::string(a->ifa_addr->sa_family == AF_INET ? "Local IPv4 address: " : "Local IPv6 address: ") +
                    text);
            out.push_back(q);
        } else if (q.fd >= 0) {
            ::close(q.fd);
        }
    }
    ::freeifaddrs(list);
    return out;
}

uint16_t localPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

}  // namespace

std::vector<QueryResult> mDNS::executeQuery(const std::string& name, uint16_t recordType,
                                            const ResultHandler& handler, int waitSeconds)
{
    std::vector<QuerySocket> sockets = openQuerySockets(kMaxSockets);
    if (sockets.empty()) {
        logLine("Failed to open any client sockets");
        throw std::runtime_error("Failed to open any client sockets");
    }
    struct Closer {
        std::vector<QuerySocket>& s;
        ~Closer()
        {
            for (QuerySocket& q : s)
                ::close(q.fd);
            logLine("Closed sockets");
        }
    } closer{sockets};
    logLine("Opened " + std::to_string(sockets.size()) + " sockets for mDNS query");
    logLine("Sending mDNS query: " + name + " [" + std::to_string(recordType) + "]");
    for (const QuerySocket& q : sockets) {
        const std::vector<uint8_t> query = buildQuery(name, recordType, localPort(q.fd) != 5353);
        sockaddr_storage to{};
        socklen_t toLen = 0;
        if (q.origin.local.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&to);
            in->sin_family = AF_INET;
            in->sin_port = htons(5353);
            in->sin_addr.s_addr = htonl(0xe00000fbu);
            toLen = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(5353);
            ::inet_pton(AF_INET6, "ff02::fb", &in6->sin6_addr);
            in6->sin6_scope_id = q.origin.interfaceIndex;
            toLen = sizeof(sockaddr_in6);
        }
        if (query.empty()) {
            logLine("Failed to send mDNS query: " + std::string(std::strerror(EINVAL)));
            continue;
        }
        if (::sendto(q.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), toLen) < 0)
            logLine("Failed to send mDNS query: " + std::string(std::strerror(errno)));
    }
    logLine("Reading mDNS query replies");
    std::vector<QueryResult> results;
    std::vector<pollfd> fds;
    for (const QuerySocket& q : sockets)
        fds.push_back(pollfd{q.fd, POLLIN, 0});
    std::vector<uint8_t> buffer(kBufferSize);
    size_t records = 0;
    // One deadline for the whole read: a steady stream of datagrams must not
    // keep the query open.
    const int64_t deadline = clocks::monotonicMs() + static_cast<int64_t>(waitSeconds) * 1000;
    for (;;) {
        const int64_t left = deadline - clocks::monotonicMs();
        if (left <= 0)
            break;
        for (pollfd& p : fds)
            p.revents = 0;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            Origin origin = sockets[i].origin;
            socklen_t len = sizeof origin.sender;
            const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&origin.sender), &len);
            if (n <= 0)
                continue;
            QueryResult result;
            size_t count = 0;
            const bool taken = digest(buffer.data(), static_cast<size_t>(n), name, origin, result, &count);
            records += count;
            if (!taken)
                continue;
            results.push_back(result);
            if (handler)
                handler(results.back());
        }
    }
    logLine("Read [" + std::to_string(records) + "] records");
    return results;
}

}  // namespace mdns_cpp

namespace net {

std::string ProxyConfigServiceMDNS::serviceName()
{
    return "_qzp-" + CEnvironment::GetSiteValue("COMPANY") + "._tcp.local.";
}

std::vector<mdns_cpp::QueryResult> ProxyConfigServiceMDNS::Profiles()
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG1);
    mdns_cpp::setLogSink([](const std::string& line) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "MDNS service log: [%s]\n", line.c_str());
    });
    std::vector<mdns_cpp::QueryResult> out;
    mdns_cpp::mDNS client;
    client.executeQuery(
        serviceName(), 12,
        [&out](const mdns_cpp::QueryResult& r) {
            if (blogEnabled(BC_SOCK_PROXY, BL_DBG1))
                blogPrintf(BC_SOCK_PROXY, BL_DBG1, "MDNS executeQuery result: [%s][%s][%s][%s][%u][%u][%u][%zu]\n",
                           r.ptrName.c_str(), r.ipv4Address.c_str(), r.ipv6Address.c_str(), r.srv.target.c_str(),
                           unsigned(r.srv.port), unsigned(r.srv.priority), unsigned(r.srv.weight), r.txt.size());
            out.push_back(r);
        },
        kWaitSeconds);
    return out;
}

bool ProxyConfigServiceMDNS::GetProxyConfig(ProxyConfig& config)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG1);
    if (result_.ipv4Address.empty())
        return false;
    std::string rules = "http=http://" + result_.ipv4Address;
    if (result_.srv.port != 0)
        rules += ":" + std::to_string(result_.srv.port);
    config.rules.parse(rules);
    return true;
}

void installMDNSProxySource()
{
    setProxySourceLister(ProxySourceKind::kMDNS, [] {
        ProxyConfigServiceList out;
        try {
            for (const mdns_cpp::QueryResult& r : ProxyConfigServiceMDNS::Profiles())
                out.push_back(std::make_shared<ProxyConfigServiceMDNS>(r));
        } catch (const std::exception& e) {
            // A host without a usable interface still detects the other ways.
            BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING, "mDNS proxy discovery unavailable -- %s\n", e.what());
        }
        return out;
    });
}

}  // namespace net
