// Resolved address lists and host name resolution.
#pragma once

#include <memory>
#include <string>

#include <netdb.h>

#include "misc/Socket/src/NetAddress.h"

namespace net {

// A shared, reference-counted chain of addrinfo records. Copies share the
// chain; copyFrom and fromIPNumber swap in new data and never change what
// other lists still share.
class AddressList {
public:
    struct Data : std::enable_shared_from_this<Data> {
        addrinfo* head = nullptr;
        bool fromResolver = false;  // released with freeaddrinfo in one step
        ~Data();
    };

    AddressList() = default;

    addrinfo* head() const { return data_ ? data_->head : nullptr; }
    // Writes the port (network order) into every entry that has a port field.
    void setPort(uint16_t port);
    // Port of the first entry in host order, -1 without one.
    int port() const;
    // A deep copy of entry (and, with all, of every record after it).
    void copyFrom(const addrinfo* entry, bool all);
    // One entry for a 4- or 16-byte IP number; no entry for any other size.
    void fromIPNumber(const IPNumber& number, uint16_t port, bool withName);
    // Takes over a chain returned by getaddrinfo.
    void adoptResolverChain(addrinfo* chain);

    static std::string entryToString(const addrinfo* entry);

private:
    static void release(Data* data);
    void replace(addrinfo* chain, bool fromResolver);

    std::shared_ptr<Data> data_;
};

// Family: 1 IPv4 only, 2 IPv6 only, anything else both. Flags bit 0 asks for
// the canonical name. error (optional) receives the EAI code, 0 on success.
bool lookupHost(const std::string& host, int family, int flags, AddressList& list, int* error = nullptr);

}  // namespace net
