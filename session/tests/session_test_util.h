// Shared pieces of the session tests: a session whose credentials step is
// the customer's line, and stand-ins for the stream and dispatcher services.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "misc/Socket/src/Socket.h"
#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "session/AGatewaySessionClient.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/HandshakeLines.h"

namespace sessiontest {

// The customer's credentials line with the key; a refusal throws "@" and
// the answer's reason.
inline void sendCustomerCredentials(CTCPSocket& socket, const std::string& key)
{
    const std::string line =
        mapToEscapedString({{"pinnedAdHoc", "0"}, {"sessionKey", key}, {"sessionKeyRotateCount", "0"}}) + "\n";
    int error = 0;
    socket.write(CTCPSocket::WaitAll, line.data(), static_cast<int>(line.size()), error);
    const std::string answer = gws::readBoundedLine(socket, 1024).value_or("");
    if (answer != "0 Authenticated")
        throw std::runtime_error("@" + answer.substr(answer.size() > 2 ? 2 : answer.size()));
}

// A stream that keeps what is written and answers reads from a script.
class FakeStream : public gws::PreparationStream {
public:
    bool closed = false;
    int shortWrite = -1;    // >= 0: the count write number shortWriteAt reports
    size_t shortWriteAt = 0;
    std::vector<std::string> written;
    std::deque<std::string> answers{"0 Successful"};

    bool isClosed() const override { return closed; }
    int write(const std::string& payload, int) override
    {
        written.push_back(payload);
        if (shortWrite >= 0 && written.size() == shortWriteAt + 1)
            return shortWrite;
        return static_cast<int>(payload.size());
    }
    int readBlocking(std::string& payload, int) override
    {
        if (answers.empty())
            return 0;
        payload = answers.front();
        answers.pop_front();
        return static_cast<int>(payload.size());
    }
};

class FakeServices : public gws::GatewaySessionServices {
public:
    bool giveStream = true;
    std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
    std::shared_ptr<mrs::CMailbox> feeder;
    int cleared = 0;
    std::vector<std::string> registeredKeys;

    void clearRegistrations(AGatewaySessionClient&) override { ++cleared; }
    mrs::RAddress replaceFeeder(AGatewaySessionClient&, mrs::CMessageRouter& router) override
    {
        feeder = router.createMailbox();
        return feeder->allocateAddress();
    }
    void deleteFeeder(AGatewaySessionClient&) override { feeder.reset(); }
    std::shared_ptr<gws::PreparationStream> createStream(mrs::CMessageRouter&, const mrs::RAddress&, int) override
    {
        if (!giveStream)
            return nullptr;
        stream = std::make_shared<FakeStream>();  // each handshake its own
        return stream;
    }
    void registerValuesUpdates(AGatewaySessionClient&, const std::string& key) override
    {
        registeredKeys.push_back(key);
    }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override { return nullptr; }
};

// The customer's credentials line, as the customer client writes it.
class TestSession : public AGatewaySessionClient {
public:
    TestSession(AConfigDB* db, gws::GatewaySessionServices* svc, std::string key = "SESSIONKEY1")
        : AGatewaySessionClient("palvero support desk customer", db, svc, false)
        , authKey(std::move(key))
    {
        fqdnTimeoutMs = 200;
    }
    std::string authKey;
    std::vector<std::string> keysSeen;

    // For tests that run the messaging without a handshake.
    void pretend(const std::string& key, const mrs::RAddress& brain)
    {
        sessionKey = key;
        sessionMailbox->setPeerAddress(brain);
        quietMailbox->setPeerAddress(brain);
    }
    mrs::CMailbox& brainMailbox() { return *sessionMailbox; }
    void setPrivate(const StringMap& values)
    {
        CMutexLocker hold(valuesLock);
        privateValues = values;
    }

protected:
    void checkAuth(CTCPSocket& socket) override { sendCustomerCredentials(socket, authKey); }
    void onSessionKeyReceived(const std::string& key) override { keysSeen.push_back(key); }
};

// A master session whose credentials step is the customer's line;
// storeKey: it keeps the session key it is given, as the customer client does.
class TestMaster : public AMasterGatewaySessionClient {
public:
    TestMaster(AConfigDB* db, gws::CGatewaySessionServices& svc, bool storeKey = true)
        : AMasterGatewaySessionClient("palvero support desk customer", db, svc)
    {
        fqdnTimeoutMs = 200;
        storeSessionKey = storeKey;
    }

protected:
    void checkAuth(CTCPSocket& socket) override { sendCustomerCredentials(socket, "SESSIONKEY1"); }
};

}  // namespace sessiontest
