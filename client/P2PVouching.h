// Which peer routers the client's peer-to-peer managers take "remote"
// requests from: the Director must name the member behind the sending
// router, and the joined conference must list that member as a
// representative. The managers ask on their own threads, so the client
// hands this object a snapshot of the member list after every member
// update. A request whose member is not listed yet waits for a later
// update, for a bounded time and number, like held grant requests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "router/RAddress.h"

class AMasterGatewaySessionClient;
class JoinedConference;

class P2PMemberVouching {
public:
    static constexpr int64_t kHoldMs = 10000;
    static constexpr size_t kMaxHeld = 16;
    static constexpr int kLookupTimeoutMs = 10000;

    // The member number the Director names for a router; empty: none.
    using Lookup = std::function<std::string(const mrs::RAddress&)>;

    explicit P2PMemberVouching(Lookup lookup, int64_t holdMs = kHoldMs);

    // The representatives the conference lists now (any thread).
    void setRepresentatives(std::set<std::string> numbers);
    // Asks the Director on the router's node which member stands behind it
    // ("GetMasterGSNumberForAddress"); empty when it names none or fails.
    static std::string askDirector(AMasterGatewaySessionClient& session, const mrs::RAddress& router);
    // The representatives of a joined conference (none for null).
    static std::set<std::string> representativesOf(const JoinedConference* conference);
    // From now every request is refused; held ones are woken and refused.
    void close();
    // The manager's question, on its thread.
    bool vouchesFor(const mrs::RAddress& router);
    size_t heldCount() const;

private:
    Lookup lookup_;
    int64_t holdMs_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> representatives_;
    size_t held_ = 0;
    bool closed_ = false;
};
