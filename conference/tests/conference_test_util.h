// The conference tests' process: a master session whose sends are recorded,
// a real dispatcher with its default delegator on a main loop the test runs
// by hand, and the conference context over them.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "conference/CGenericConference.h"
#include "conference/JoinedConference.h"
#include "config/CINIFileConfigDB.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "misc/util/tests/temp_dir.h"
#include "router/RAddress.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/ServerContextBase.h"
#include "session/tests/session_test_util.h"

namespace conftest {

struct Sent {
    std::string service;
    StringMap values;
    int timeoutMs;
    bool loggable;
    // The bytes the session would write: service, line feed, map text.
    std::string payload() const { return service + "\n" + mapToEscapedString(values); }
};

class RecordingMaster : public sessiontest::TestMaster {
public:
    using TestMaster::TestMaster;
    std::vector<Sent> sent;
    // Not empty: every send throws this, as a session that never logged in does.
    std::string failWith;
    // Set: every send reports that it could not be made.
    bool refuse = false;

    bool sendMessageToBrain(const std::string& service, const StringMap& map, int timeoutMs, bool loggable) override
    {
        if (!failWith.empty())
            throw std::runtime_error(failWith);
        if (refuse)
            return false;
        sent.push_back({service, map, timeoutMs, loggable});
        return true;
    }
    void identify(const std::string& key, const std::string& number)
    {
        sessionKey = key;
        sessionNumber = number;
    }
    // The sends of one action.
    std::vector<Sent> withAction(const std::string& action) const
    {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.values.count("action") != 0 && s.values.at("action") == action)
                out.push_back(s);
        return out;
    }
};

inline constexpr const char* kKey = "CK1";
inline constexpr const char* kGskey = "GSKEY1";
inline constexpr const char* kOwnNumber = "17";

// A member record as the Director lists it.
inline std::string memberEntry(const std::string& number, const std::string& type, const StringMap& values = {},
                               const std::string& state = "connected", const StringMap& extra = {})
{
    StringMap m{{"gsnumber", number}, {"gstype", type}, {"gsstate", state}, {"public_name", "pub" + number},
                {"private_name", "priv" + number}};
    if (!values.empty())
        m["values"] = mapToEscapedString(values);
    for (const auto& [k, v] : extra)
        m[k] = v;
    return mapToEscapedString(m);
}

class Process {
public:
    explicit Process(bool withLoop = true, const std::string& ownNumber = kOwnNumber)
    {
        master.identify(kGskey, ownNumber);
        dispatcher.setDefaultCallDelegator(mainLoop.callDelegator(), false);
        context = std::make_unique<CGenericConference>(withLoop ? &mainLoop : nullptr, &master, nullptr);
    }
    ~Process()
    {
        conference.reset();
        context.reset();
        dispatcher.setDefaultCallDelegator(nullptr, false);
    }

    ServerContextBase* serverContext() { return &context->getServerContext(); }

    StringMap joinMessage(const StringMap& extra = {}) const
    {
        StringMap m{{"action", "GotConferenceMembership"},
                    {"ckey", kKey},
                    {"gskey", kGskey},
                    {"conferenceType", "support_desk:sdcust"},
                    {"gstype", "sdcust"},
                    {"public_name", "Customer"},
                    {"private_name", "Customer (private)"}};
        for (const auto& [k, v] : extra)
            m[k] = v;
        return m;
    }

    // Builds the conference inside a main-loop call, as a handler would;
    // within is run in the same call, after the construction.
    void join(const StringMap& extra = {}, const std::function<void(JoinedConference&)>& within = {},
              bool watchOwnership = false)
    {
        const StringMap message = joinMessage(extra);
        mainLoop.callDelegator()->defer([this, message, within, watchOwnership] {
            conference = std::make_unique<JoinedConference>(serverContext(), message, watchOwnership);
            if (within)
                within(*conference);
        });
        mainLoop.processEvents(1000);
    }

    // Runs everything queued, and what that queues in turn.
    void settle()
    {
        for (int i = 0; i < 8; ++i)
            mainLoop.processEvents(1000);
    }

    void feed(const std::string& service, const StringMap& values)
    {
        dispatcher.feedMessage(std::make_shared<const message_dispatcher::CDispatchedMessage>(
            &dispatcher, service, values, mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true));
        settle();
    }
    void director(const StringMap& values) { feed("Director", values); }

    // Adds members by number and type, as the answer to the member list.
    void addMembers(const std::vector<std::pair<std::string, std::string>>& members, bool fromList = false)
    {
        StringMap m{{"action", "ConferenceMembersAdded"}, {"ckey", kKey}, {"memberCount", std::to_string(members.size())}};
        if (fromList)
            m["requestAction"] = "Director.GetConferenceMembers";
        for (size_t i = 0; i < members.size(); ++i)
            m["member" + std::to_string(i)] = memberEntry(members[i].first, members[i].second);
        director(m);
    }

    zvtest::TempDir dir;
    CINIFileConfigDB db{dir.file("settings.ini")};
    message_dispatcher::CDispatcher dispatcher{nullptr};
    gws::CGatewaySessionServices services{dispatcher};
    RecordingMaster master{&db, services};
    ev::RunnableContext mainLoop;
    std::unique_ptr<CGenericConference> context;
    std::unique_ptr<JoinedConference> conference;
};

}  // namespace conftest
