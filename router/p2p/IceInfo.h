// The connection information text of one side of an ICE link: its
// credentials and candidates, written as escaped lists (see IceLink.h for
// the layout). Reading it checks everything that comes from the peer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nice/address.h>

namespace mrs {

struct IceCandidateRecord {
    // status code, component ID, transport ID, local preference, priority
    uint32_t status = 0;
    uint32_t component = 1;
    uint32_t transport = 0;
    uint32_t localPreference = 0;
    uint32_t priority = 0;
    std::string foundation;
    NiceAddress address{};
    NiceAddress base{};
    NiceAddress related{};
};

struct IceConnectionInfo {
    std::string ufrag;
    std::string password;
    // The first entry is the default candidate; the rest follow as listed.
    std::vector<IceCandidateRecord> candidates;
};

// The default candidate and at most this many more are written.
constexpr size_t kIceMaxListedCandidates = 8;
// A peer's text may carry at most this many candidate items.
constexpr size_t kIceMaxRemoteCandidates = kIceMaxListedCandidates + 1;
// Longest foundation libnice keeps (its buffer holds 32 characters and a NUL).
constexpr size_t kIceMaxFoundation = 32;
constexpr size_t kIceMaxCredential = 256;

// "null" for an address with no family set; otherwise "a.b.c.d:port" or "[v6]:port".
std::string encodeIceAddress(const NiceAddress& address);
// False for anything but "null" or one of the two forms above.
bool decodeIceAddress(std::string_view text, NiceAddress& address);

std::string encodeIceCandidate(const IceCandidateRecord& candidate);
bool decodeIceCandidate(std::string_view text, IceCandidateRecord& candidate);

std::string encodeIceConnectionInfo(const IceConnectionInfo& info);
// False for fewer than three items, empty or over-long credentials, a
// malformed candidate item or more than kIceMaxRemoteCandidates of them.
bool decodeIceConnectionInfo(std::string_view text, IceConnectionInfo& info);

// The peer's candidates that are offered to the ICE agent: every listed
// entry after the default one, of component 1, whatever transport number
// the peer gave it (a peer numbers its own transports; all of them are UDP
// here).
std::vector<IceCandidateRecord> iceCandidatesToOffer(const IceConnectionInfo& info);

}  // namespace mrs
