// The service in process: this client's router with its dispatcher and
// feeder, and a representative's router linked to it whose mailbox sends
// requests and reassembles the replies.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "misc/util/compressed_string.h"
#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/tests/dispatcher_test_util.h"

namespace sitest {

struct Packet {
    std::string key;
    std::string transmission;
    std::string bytes;
    std::string ckey;
};

class Rig {
public:
    mrs::CMessageRouter router{0};
    dsptest::TestCluster cluster;
    message_dispatcher::CDispatcher dispatcher{&cluster};
    std::unique_ptr<message_dispatcher::CDispatcherFeeder> feeder;
    mrs::CMessageRouter repRouter{0};
    std::shared_ptr<mrs::CMailbox> rep;
    mrs::RAddress repAddress;
    std::vector<Packet> packets;  // every packet read, in order

    // repRouterLocal: the cluster counts the representative's router as one
    // of this process's (as a second router of the process would be).
    explicit Rig(bool repRouterLocal = false)
        : cluster(repRouterLocal ? std::vector<mrs::CMessageRouter*>{&router, &repRouter}
                                 : std::vector<mrs::CMessageRouter*>{&router})
    {
        router.setNodeID(7);
        feeder = std::make_unique<message_dispatcher::CDispatcherFeeder>(&router, &dispatcher, true);
        dispatcher.setPrimaryFeeder(feeder.get());
        repRouter.setNodeID(7);
        linked = dsptest::link(router, repRouter);
        rep = repRouter.createMailbox();
        repAddress = rep->allocateAddress();
    }
    ~Rig()
    {
        feeder.reset();
        dispatcher.setDefaultCallDelegator(nullptr, false);
    }

    // A request from `from` (the representative's mailbox by default);
    // "respAddress" defaults to the representative's address.
    bool request(StringMap values, mrs::CMailbox* from = nullptr, bool withRespAddress = true)
    {
        if (withRespAddress && !values.count("respAddress"))
            values["respAddress"] = repAddress.toString();
        mrs::CMailbox* sender = from ? from : rep.get();
        return sender->write(feeder->getAddress(),
                             message_dispatcher::makeTextPayload("SystemInfo", mapToEscapedString(values)), 5000) > 0;
    }

    // The next reply, packets put together; none within the time.
    std::optional<StringMap> reply(int timeoutMs = 20000)
    {
        for (;;) {
            mrs::RMailboxMessage m;
            if (!rep->read(m, timeoutMs))
                return std::nullopt;
            std::string service;
            StringMap values;
            EXPECT_TRUE(message_dispatcher::parseTextPayload(m.payload, service, values)) << m.payload.substr(0, 80);
            EXPECT_EQ(service, "SystemInfo");
            EXPECT_FALSE(m.loggable) << "replies carry the machine's data";
            if (values["action"] != "Packet")
                return values;
            packets.push_back({values["key"], values["transmission"], values["packet"], values["ckey"]});
            std::string& buffer = assembling[values["key"]];
            if (values["transmission"] == "begin")
                buffer.clear();
            buffer += values["packet"];
            if (values["transmission"] == "end") {
                std::string text;
                EXPECT_TRUE(decompressString(buffer, text));
                assembling.erase(values["key"]);
                return escapedStringToMap(text);
            }
        }
    }

    // The next reply whose action is not `skip`.
    std::optional<StringMap> replyExcept(const std::string& skip, int timeoutMs = 20000)
    {
        for (;;) {
            std::optional<StringMap> r = reply(timeoutMs);
            if (!r || (*r)["action"] != skip)
                return r;
        }
    }

    bool linked = false;

private:
    std::map<std::string, std::string> assembling;
};

}  // namespace sitest
