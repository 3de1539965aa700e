// One ICE link on libnice: an agent with one UDP stream of one component,
// on a GMainContext of its own that the connector's thread iterates
// (handle_events). Every libnice callback runs inside handle_events.
//
// Connection information text: an escaped list (";") of the username
// fragment, the password, the default candidate and at most 8 more local
// candidates; each candidate is itself an escaped list of five fields: the
// numbers "status:component:transport:localpref:priority:", the
// foundation, the address, the base address and the related address
// ("a.b.c.d:port", "[v6]:port" or "null").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <nice/agent.h>

#include "router/p2p/IceInfo.h"

namespace mrs {

class IceLink {
public:
    // stunHost empty: no STUN server (host candidates only). localAddresses:
    // the IPv4 host addresses to gather on; empty takes the machine's IPv4
    // interface addresses except loopback and link-local ones.
    IceLink(const std::string& stunHost, uint16_t stunPort, std::vector<std::string> localAddresses = {});
    ~IceLink();
    IceLink(const IceLink&) = delete;
    IceLink& operator=(const IceLink&) = delete;

    // Adds the stream and starts gathering; completion comes through `complete`.
    void create_ice_instance();
    // 'o' (any case) takes the controlling role, anything else the controlled one.
    void init_ice_session(char role);
    std::string GetLocalConfig();
    bool SetRemoteConfig(const std::string& text);
    void start_ice_nego();
    void SendPacket(const void* bytes, size_t length);
    // Runs what is due within maxMs (at most one dispatch), then raises an
    // error a callback recorded.
    void handle_events(int maxMs);
    static constexpr int mtu() { return 1400; }
    // Clears `complete`, then polls (sliceMs at most each) for polls * sliceMs until
    // a completion or stop() (may be empty). A completion that failed raises p2p_pj_error; no
    // completion raises p2p_timeout with timeoutText.
    void waitComplete(int polls, int sliceMs, const std::function<bool()>& stop, const char* timeoutText,
                      bool clearFirst = true);

    // Callbacks cannot raise through libnice's C frames; they record here.
    void deferError(std::exception_ptr error);

    bool complete = false;
    int lastStatus = 0;
    std::function<void(const char*, size_t)> onReceive;

    GMainContext* context() const { return context_; }
    const std::vector<std::string>& hostAddresses() const { return hostAddresses_; }

private:
    static void onGatheringDone(NiceAgent* agent, guint streamId, gpointer data);
    static void onStateChanged(NiceAgent* agent, guint streamId, guint componentId, guint state, gpointer data);
    static void onData(NiceAgent* agent, guint streamId, guint componentId, guint length, gchar* bytes,
                       gpointer data);
    void completed(int status);

    GMainContext* context_ = nullptr;
    NiceAgent* agent_ = nullptr;
    guint stream_ = 0;
    bool sessionStarted_ = false;
    std::string stunAddress_;
    std::vector<std::string> hostAddresses_;
    IceConnectionInfo remote_;
    std::exception_ptr deferred_;
};

// The machine's IPv4 interface addresses a link may gather on: up, not
// loopback, not link-local (169.254/16), not unspecified.
std::vector<std::string> usableHostAddresses();

}  // namespace mrs
