#include "misc/Socket/src/ServiceName.h"

#include <arpa/nameser.h>
#include <cstdlib>
#include <netdb.h>
#include <resolv.h>
#include <stdexcept>

#include "logging/blog.h"
#include "misc/util/CMutex.h"
#include "misc/util/string_utils.h"

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

CMutex& lookupLock()
{
    static CMutex mutex(true);
    return mutex;
}

uint16_t readU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void logResolverError(const char* what, const std::string& queryName)
{
    if (blogEnabled(BC_SOCK_RESOLV, BL_ERROR))
        blogpp_ostream(BC_SOCK_RESOLV, BL_ERROR) << what << queryName << " -- " << hstrerror(h_errno);
}

uint32_t sortKey(uint16_t weight)
{
    if (weight == 0)
        return 0;
    // weight * 65500 stays below 2^32; draw enough random bits to cover it,
    // so larger weights keep their advantage.
    const uint64_t range = static_cast<uint64_t>(weight) * 65500u;
    const uint64_t r = (static_cast<uint64_t>(std::rand()) << 31) ^ static_cast<uint64_t>(std::rand());
    return static_cast<uint32_t>(1 + r % range);
}

}  // namespace

CNetworkServiceName::CNetworkServiceName(const std::string& text)
{
    auto invalid = [&]() {
        return std::runtime_error("CNetworkServiceName -- invalid service hostname: '" + text + "'");
    };
    size_t b = 0;
    size_t e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    std::string rest = text.substr(b, e - b);

    const std::string servicePart = popToken(rest, '.');
    if (servicePart.size() < 2 || servicePart[0] != '_')
        throw invalid();
    const std::string protocolPart = popToken(rest, '.');
    if (protocolPart == "_tcp")
        protocol_ = TCP;
    else if (protocolPart == "_udp")
        protocol_ = UDP;
    else
        throw invalid();
    if (rest.empty())
        throw invalid();
    service_ = servicePart.substr(1);
    domain_ = rest;
}

std::string CNetworkServiceName::toString() const
{
    return "_" + service_ + "._" + (protocol_ == UDP ? "udp" : "tcp") + "." + domain_;
}

SrvTargets parseSrvAnswer(const std::string& queryName, const uint8_t* answer, int reportedLength,
                          size_t bufferSize)
{
    SrvTargets result;
    // The resolver reports the full size of a truncated answer; only the
    // bytes actually in the buffer are ever looked at.
    size_t length = reportedLength > 0 ? static_cast<size_t>(reportedLength) : 0;
    if (length > bufferSize)
        length = bufferSize;
    if (answer == nullptr || length <= 11) {
        logResolverError("failed to lookup SRV record: ", queryName);
        return result;
    }
    const uint8_t* const eom = answer + length;
    const unsigned questions = readU16(answer + 4);
    const unsigned answers = readU16(answer + 6);
    const uint8_t* pos = answer + 12;
    char name[256];

    for (unsigned q = 0; q < questions && pos < eom; ++q) {
        const int n = dn_expand(answer, eom, pos, name, sizeof name);
        if (n < 0) {
            logResolverError("(query) failure while decompressing response for: ", queryName);
            return SrvTargets();
        }
        if (static_cast<size_t>(eom - pos) < static_cast<size_t>(n) + 4) {
            logResolverError("(query) failure while decompressing response for: ", queryName);
            return SrvTargets();
        }
        pos += n + 4;
    }

    std::map<int, std::map<uint32_t, CHostnameAndPort>> working;
    for (unsigned a = 0; a < answers && pos < eom; ++a) {
        const int n = dn_expand(answer, eom, pos, name, sizeof name);
        if (n < 0) {
            logResolverError("(answer) failure while decompressing response for: ", queryName);
            return SrvTargets();
        }
        pos += n;
        if (eom - pos < 10) {
            logResolverError("(answer) failure while decompressing response for: ", queryName);
            return SrvTargets();
        }
        const uint16_t type = readU16(pos);
        const uint16_t klass = readU16(pos + 2);
        const uint16_t dataLength = readU16(pos + 8);
        const uint8_t* data = pos + 10;
        if (static_cast<size_t>(eom - data) < dataLength) {
            logResolverError("(answer) failure while decompressing response for: ", queryName);
            return SrvTargets();
        }
        const uint8_t* next = data + dataLength;
        if (type != 33) {
            if (blogEnabled(BC_SOCK_RESOLV, BL_DBG1))
                blogpp_ostream(BC_SOCK_RESOLV, BL_DBG1) << "skipping type != SRV -- " << type;
            pos = next;
            continue;
        }
        if (klass != 1) {
            if (blogEnabled(BC_SOCK_RESOLV, BL_DBG1))
                blogpp_ostream(BC_SOCK_RESOLV, BL_DBG1) << "skipping class != IN -- " << klass;
            pos = next;
            continue;
        }
        if (dataLength < 7) {
            logResolverError("failure while decompressing canonical name for: ", queryName);
            return SrvTargets();
        }
        const uint16_t priority = readU16(data);
        const uint16_t weight = readU16(data + 2);
        const uint16_t port = readU16(data + 4);
        // The target must lie within this record's data.
        const int t = dn_expand(answer, next, data + 6, name, sizeof name);
        if (t < 0) {
            logResolverError("failure while decompressing canonical name for: ", queryName);
            return SrvTargets();
        }
        pos = data + 6 + t;
        working[priority].emplace(sortKey(weight), CHostnameAndPort(CHostname(name), port));
    }

    for (auto& [priority, group] : working) {
        std::vector<CHostnameAndPort>& targets = result[priority];
        for (auto it = group.rbegin(); it != group.rend(); ++it)
            targets.push_back(it->second);
    }
    return result;
}

SrvTargets CNetworkServiceName::resolve() const
{
    CMutexLocker lock(lookupLock());
    const std::string queryName = toString();
    if (blogEnabled(BC_SOCK_RESOLV, BL_DBG1))
        blogpp_ostream(BC_SOCK_RESOLV, BL_DBG1) << "resolving SRV record: " << queryName;
    uint8_t answer[4096];
    const int length = res_query(queryName.c_str(), 1, 33, answer, sizeof answer);
    return parseSrvAnswer(queryName, answer, length, sizeof answer);
}
