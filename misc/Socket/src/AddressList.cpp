#include "misc/Socket/src/AddressList.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <resolv.h>

#include "misc/util/clocks.h"

namespace net {

namespace {

void freeOwnChain(addrinfo* entry)
{
    while (entry != nullptr) {
        addrinfo* next = entry->ai_next;
        std::free(entry->ai_canonname);
        std::free(entry->ai_addr);
        std::free(entry);
        entry = next;
    }
}

addrinfo* newEntry()
{
    auto* entry = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
    if (entry == nullptr)
        throw std::bad_alloc();
    return entry;
}

// Remembers, per thread, when the resolver configuration was last re-read.
class DnsTimer {
public:
    explicit DnsTimer(int64_t now) : lastInitMs(now) {}
    virtual ~DnsTimer() = default;
    int64_t lastInitMs;
};

thread_local std::unique_ptr<DnsTimer> tDnsTimer;

}  // namespace

AddressList::Data::~Data()
{
    if (head == nullptr)
        return;
    if (fromResolver)
        freeaddrinfo(head);
    else
        freeOwnChain(head);
}

void AddressList::release(Data* data)
{
    delete data;
}

void AddressList::replace(addrinfo* chain, bool fromResolver)
{
    std::shared_ptr<Data> fresh;
    try {
        fresh = std::shared_ptr<Data>(new Data, &AddressList::release);
    } catch (...) {
        if (fromResolver)
            freeaddrinfo(chain);
        else
            freeOwnChain(chain);
        throw;
    }
    fresh->head = chain;
    fresh->fromResolver = fromResolver;
    data_ = std::move(fresh);
}

void AddressList::adoptResolverChain(addrinfo* chain)
{
    replace(chain, true);
}

void AddressList::setPort(uint16_t port)
{
    for (addrinfo* e = head(); e != nullptr; e = e->ai_next) {
        if (e->ai_addr == nullptr)
            continue;
        if (e->ai_addr->sa_family == AF_INET && e->ai_addrlen >= sizeof(sockaddr_in))
            reinterpret_cast<sockaddr_in*>(e->ai_addr)->sin_port = htons(port);
        else if (e->ai_addr->sa_family == AF_INET6 && e->ai_addrlen >= sizeof(sockaddr_in6))
            reinterpret_cast<sockaddr_in6*>(e->ai_addr)->sin6_port = htons(port);
    }
}

int AddressList::port() const
{
    const addrinfo* e = head();
    if (e == nullptr)
        return -1;
    return socketAddressPort(e->ai_addr, e->ai_addrlen);
}

void AddressList::copyFrom(const addrinfo* entry, bool all)
{
    addrinfo* first = nullptr;
    addrinfo** link = &first;
    try {
        for (const addrinfo* src = entry; src != nullptr; src = all ? src->ai_next : nullptr) {
            addrinfo* copy = newEntry();
            *link = copy;
            link = &copy->ai_next;
            copy->ai_flags = src->ai_flags;
            copy->ai_family = src->ai_family;
            copy->ai_socktype = src->ai_socktype;
            copy->ai_protocol = src->ai_protocol;
            if (src->ai_canonname != nullptr) {
                copy->ai_canonname = strdup(src->ai_canonname);
                if (copy->ai_canonname == nullptr)
                    throw std::bad_alloc();
            }
            if (src->ai_addr != nullptr && src->ai_addrlen > 0) {
                copy->ai_addr = static_cast<sockaddr*>(std::malloc(src->ai_addrlen));
                if (copy->ai_addr == nullptr)
                    throw std::bad_alloc();
                std::memcpy(copy->ai_addr, src->ai_addr, src->ai_addrlen);
                copy->ai_addrlen = src->ai_addrlen;
            }
        }
    } catch (...) {
        freeOwnChain(first);
        throw;
    }
    replace(first, false);
}

void AddressList::fromIPNumber(const IPNumber& number, uint16_t port, bool withName)
{
    if (number.size() != 4 && number.size() != 16) {
        replace(nullptr, false);
        return;
    }
    addrinfo* entry = newEntry();
    try {
        entry->ai_socktype = SOCK_STREAM;
        if (number.size() == 4) {
            auto* in = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
            if (in == nullptr)
                throw std::bad_alloc();
            in->sin_family = AF_INET;
            std::memcpy(&in->sin_addr, number.data(), 4);
            entry->ai_family = AF_INET;
            entry->ai_addr = reinterpret_cast<sockaddr*>(in);
            entry->ai_addrlen = sizeof(sockaddr_in);
        } else {
            auto* in6 = static_cast<sockaddr_in6*>(std::calloc(1, sizeof(sockaddr_in6)));
            if (in6 == nullptr)
                throw std::bad_alloc();
            in6->sin6_family = AF_INET6;
            std::memcpy(&in6->sin6_addr, number.data(), 16);
            entry->ai_family = AF_INET6;
            entry->ai_addr = reinterpret_cast<sockaddr*>(in6);
            entry->ai_addrlen = sizeof(sockaddr_in6);
        }
        if (withName) {
            entry->ai_canonname = strdup(socketAddressToString(entry->ai_addr, entry->ai_addrlen).c_str());
            if (entry->ai_canonname == nullptr)
                throw std::bad_alloc();
        }
    } catch (...) {
        freeOwnChain(entry);
        throw;
    }
    replace(entry, false);
    setPort(port);
}

std::string AddressList::entryToString(const addrinfo* entry)
{
    if (entry == nullptr || entry->ai_addr == nullptr)
        return std::string();
    return socketAddressToString(entry->ai_addr, entry->ai_addrlen);
}

bool lookupHost(const std::string& host, int family, int flags, AddressList& list, int* error)
{
    if (error != nullptr)
        *error = 0;
    if (host.empty() || host.size() > 4096)
        return false;

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = family == 1 ? AF_INET : family == 2 ? AF_INET6 : AF_UNSPEC;
    hints.ai_flags = AI_ADDRCONFIG | ((flags & 1) != 0 ? AI_CANONNAME : 0);

    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc == 0) {
        list.adoptResolverChain(result);
        return true;
    }

    // The resolver configuration may have changed (another network): re-read
    // it at most once a second per thread and try again.
    const int64_t now = clocks::monotonicMs();
    if (!tDnsTimer) {
        tDnsTimer = std::make_unique<DnsTimer>(now);
    } else if (now - tDnsTimer->lastInitMs > 1000) {
        tDnsTimer->lastInitMs = now;
        res_state state = &_res;
        if (state->nscount > 0)
            res_nclose(state);
        if (res_ninit(state) == 0) {
            if (result != nullptr) {
                freeaddrinfo(result);
                result = nullptr;
            }
            rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
            if (rc == 0) {
                list.adoptResolverChain(result);
                return true;
            }
        }
    }
    if (error != nullptr)
        *error = rc;
    return false;
}

}  // namespace net
