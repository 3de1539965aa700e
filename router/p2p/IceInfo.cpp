/*
 * Translates between the connection text exchanged by two peers and the records IceLink works
 * with. The text is a nested list: numbers and addresses form a candidate, and candidates follow
 * the two credentials in the outer list, with escaping keeping inner separators apart from outer
 * ones. Each decoder checks its own level and hands the parts down, so one bad port makes the
 * whole text fail. Decoders fill their output as they go, so a result is usable only after they
 * return true.
 */
#include "router/p2p/IceInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "misc/util/escaped_map.h"
// Last: the calls below go through the library opened at run time.
#include "router/p2p/NiceCalls.h"

namespace mrs {

namespace {

// Five digits at most keep the value at or below 99999, so the sum cannot overflow before the
// range check. Leading zeros pass ("00080" is 80), as does port 0, and port is written only on
// success.
bool parsePort(std::string_view text, uint16_t& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool validCredential(const std::string& text)
{
    if (text.empty() || text.size() > kIceMaxCredential)
        return false;
    for (unsigned char c : text) {
        // ICE credentials are printable ASCII; a NUL would cut the C string libnice keeps.
        if (c <= 0x20 || c >= 0x7f)
            return false;
    }
    return true;
}

}  // namespace

std::string encodeIceAddress(const NiceAddress& address)
{
    if (!nice_address_is_valid(&address))
        return "null";
    char text[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&address, text);
    const bool v6 = nice_address_ip_version(&address) == 6;
    std::string out;
    if (v6)
        out.push_back('[');
    out.append(text);
    out.append(v6 ? "]:" : ":");
    out.append(std::to_string(nice_address_get_port(&address)));
    return out;
}

// The address is reset first and set only after every check, so both "null" and a failure leave it
// without a family. A caller that needs a real address must therefore test its validity as well as
// the return value.
bool decodeIceAddress(std::string_view text, NiceAddress& address)
{
    nice_address_init(&address);
    if (text == "null")
        return true;
    uint16_t port = 0;
    std::string host;
    int family = AF_INET;
    if (!text.empty() && text.front() == '[') {
        // In "[::1]:5000" the closing "]:" is at index 4, so the host is the 3 characters from
        // index 1 and the port text starts at index 6.
        const size_t close = text.find("]:");
        if (close == std::string_view::npos)
            return false;
        host.assign(text.substr(1, close - 1));
        if (!parsePort(text.substr(close + 2), port))
            return false;
        family = AF_INET6;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        host.assign(text.substr(0, colon));
        if (!parsePort(text.substr(colon + 1), port))
            return false;
    }
    // 45 characters is the longest text form of an IPv6 address.
    if (host.empty() || host.size() > 45)
        return false;
    if (family == AF_INET) {
        in_addr v4{};
        if (inet_pton(AF_INET, host.c_str(), &v4) != 1)
            return false;
        // inet_pton writes network byte order while libnice takes an IPv4 address in host order,
        // hence the conversion.
        nice_address_set_ipv4(&address, ntohl(v4.s_addr));
    } else {
        in6_addr v6{};
        if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            return false;
        nice_address_set_ipv6(&address, v6.s6_addr);
    }
    // The port is stored in the family's own form of the address, so the family has to be set
    // before it.
    nice_address_set_port(&address, port);
    return true;
}

std::string encodeIceCandidate(const IceCandidateRecord& candidate)
{
    std::vector<std::string> fields;
    fields.push_back(joinEscapedUInts({candidate.status, candidate.component, candidate.transport,
                                       candidate.localPreference, candidate.priority},
                                      ':'));
    fields.push_back(candidate.foundation);
    fields.push_back(encodeIceAddress(candidate.address));
    fields.push_back(encodeIceAddress(candidate.base));
    fields.push_back(encodeIceAddress(candidate.related));
    return joinEscaped(fields, ';');
}

bool decodeIceCandidate(std::string_view text, IceCandidateRecord& candidate)
{
    const std::vector<std::string> fields = splitEscaped(text, ';');
    if (fields.size() != 5)
        return false;
    // The foundation later goes into libnice's fixed buffer as a C string: a longer one or one
    // with a NUL inside would be cut and no longer match what the peer sent.
    if (fields[1].empty() || fields[1].size() > kIceMaxFoundation || fields[1].find('\0') != std::string::npos)
        return false;
    candidate.foundation = fields[1];
    // Only the candidate's own address must be real; the base and related addresses may be "null".
    if (!decodeIceAddress(fields[2], candidate.address) || !nice_address_is_valid(&candidate.address))
        return false;
    if (!decodeIceAddress(fields[3], candidate.base) || !decodeIceAddress(fields[4], candidate.related))
        return false;
    // Every number must be written out: the list reader reads a missing one as 0.
    const std::vector<std::string> numberTexts = splitEscaped(fields[0], ':');
    if (numberTexts.size() != 5)
        return false;
    // Ten digits are enough for the largest 32-bit value, 4294967295. Signs, spaces and empty
    // items are refused here, before the conversion.
    for (const std::string& n : numberTexts) {
        if (n.empty() || n.size() > 10 || n.find_first_not_of("0123456789") != std::string::npos)
            return false;
    }
    const std::vector<uint32_t> numbers = splitEscapedToUInts(fields[0], ':');
    if (numbers.size() != 5)
        return false;
    // Components, transports and preferences beyond their widths are malformed, not truncated.
    if (numbers[1] > 255 || numbers[2] > 255 || numbers[3] > 65535)
        return false;
    candidate.status = numbers[0];
    candidate.component = numbers[1];
    candidate.transport = numbers[2];
    candidate.localPreference = numbers[3];
    candidate.priority = numbers[4];
    return true;
}

std::string encodeIceConnectionInfo(const IceConnectionInfo& info)
{
    std::vector<std::string> items;
    items.push_back(info.ufrag);
    items.push_back(info.password);
    // The same limit applies when reading, so a text written here is not refused by the other side
    // for its number of candidates.
    for (size_t i = 0; i < info.candidates.size() && i < kIceMaxRemoteCandidates; ++i)
        items.push_back(encodeIceCandidate(info.candidates[i]));
    return joinEscaped(items, ';');
}

bool decodeIceConnectionInfo(std::string_view text, IceConnectionInfo& info)
{
    // Nothing from an earlier text survives, but a failure further down can leave credentials and
    // some candidates filled in.
    info = IceConnectionInfo();
    const std::vector<std::string> items = splitEscaped(text, ';');
    // Two items are the credentials and at least one candidate must follow, so with the limit of 9
    // candidates a text has 3 to 11 items.
    if (items.size() <= 2 || items.size() - 2 > kIceMaxRemoteCandidates)
        return false;
    if (!validCredential(items[0]) || !validCredential(items[1]))
        return false;
    info.ufrag = items[0];
    info.password = items[1];
    for (size_t i = 2; i < items.size(); ++i) {
        IceCandidateRecord candidate;
        if (!decodeIceCandidate(items[i], candidate))
            return false;
        info.candidates.push_back(std::move(candidate));
    }
    return true;
}

// Entries D, D, A, where the first D is the default, give D, A. A text that holds only the default
// candidate gives an empty list, which the caller has to handle.
std::vector<IceCandidateRecord> iceCandidatesToOffer(const IceConnectionInfo& info)
{
    std::vector<IceCandidateRecord> out;
    // The default candidate is listed again after it: not offered twice.
    for (size_t i = 1; i < info.candidates.size(); ++i)
        if (info.candidates[i].component == 1)
            out.push_back(info.candidates[i]);
    return out;
}

}  // namespace mrs
