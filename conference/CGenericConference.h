// The customer client's conference context: the master gateway session, the
// server context built over it, the application's client object and, once
// the client has joined the support session's conference, the joined
// conference. Its getters answer empty values while there is none.
#pragma once

#include <memory>
#include <string>

#include "misc/util/escaped_map.h"
#include "session/ApplicationContextBase.h"

class AConfigDB;
class AMasterGatewaySessionClient;
class ASDCustClient;
class JoinedConference;
class ServerContextBase;

namespace ev {
class ContextInterface;
}

class CGenericConference : public ApplicationContextBase {
public:
    // eventLoop: the main loop's context (may be null); session and client
    // are the caller's and must outlive this object. No conference is joined.
    // watchMemberships: the server context joins the conferences the
    // Director names (off for a caller that handles the joins itself).
    CGenericConference(ev::ContextInterface* eventLoop, AMasterGatewaySessionClient* session, ASDCustClient* client,
                       bool watchMemberships = true);
    // With the Director's join message: the joined conference is built
    // when there is an event loop; no other join is watched, so that the
    // members are asked for once.
    CGenericConference(ev::ContextInterface* eventLoop, const StringMap& join, AMasterGatewaySessionClient* session,
                       ASDCustClient* client);
    ~CGenericConference() override;
    CGenericConference(const CGenericConference&) = delete;
    CGenericConference& operator=(const CGenericConference&) = delete;

    // The set-up of the application context only: this client makes its
    // cluster and dispatcher itself.
    void initialize(ev::ContextInterface* eventLoop, AConfigDB* configDB) override;

    AMasterGatewaySessionClient* getGatewaySessionClient() const { return session; }
    ServerContextBase& getServerContext() { return *serverContext; }
    JoinedConference* getJoinedConference() const { return joined.get(); }

    int getMemberCount() const;
    // The member's number (0 when unset); -1 outside the list.
    int getMemberIdAt(int index) const;
    std::string getMemberValue(int clientId, const std::string& key) const;
    std::string getConferenceValue(const std::string& key) const;
    std::string getLocalMemberValue(const std::string& key) const;
    std::string getConferenceKey() const;
    // "gstype", "gsstate", "gsnumber" or "public_name"; empty for any other
    // name and outside the list.
    std::string getMemberAttributeAt(int index, const std::string& attribute) const;
    std::string getMemberAttribute(int clientId, const std::string& attribute) const;
    // One of the client's own public values, sent at once (or with the join batch).
    void setLocalMemberValue(const std::string& key, const std::string& value);

private:
    AMasterGatewaySessionClient* session;
    std::unique_ptr<ServerContextBase> serverContext;
    std::unique_ptr<JoinedConference> joined;
};
