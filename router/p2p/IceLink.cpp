/*
 * Runs one libnice agent from gathering to data transfer. The order is create_ice_instance, a wait
 * for gathering, init_ice_session, GetLocalConfig for the peer, SetRemoteConfig with the peer's
 * text, start_ice_nego and a second wait. The stream ID and sessionStarted_ guard that order, and
 * most calls made too early throw. Progress happens only while handle_events iterates the private
 * context: callbacks set complete and lastStatus, which waitComplete watches, or park an exception
 * that handle_events raises once libnice has returned.
 */
#include "router/p2p/IceLink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "logging/blog.h"
#include "router/p2p/GlibLog.h"
#include "router/p2p/P2PErrors.h"
#include "security/crypto.h"
#include "security/secure_memory.h"
// Last: the calls below go through the library opened at run time.
#include "router/p2p/NiceCalls.h"

namespace mrs {

namespace {

// A random credential: n characters of URL-safe Base64 from n random bytes.
std::string rndstr(size_t n)
{
    BLOG_TRACE(BC_MRS_P2P_IL, BL_DBG1);
    std::vector<unsigned char> raw(n);
    crypto::rand::getEngine().fill(raw.data(), raw.size());
    // Base64 carries 6 bits a character, so n bytes give more than n characters and the cut below
    // has enough: 10 bytes encode to at least 14 characters, of which 10 are kept, holding 60
    // random bits.
    const std::string text = crypto::util::toBase64Url(crypto::util::bytesFromRange(raw.data(), raw.size()));
    security::secure_zero(raw.data(), raw.size());
    return text.substr(0, n);
}

// Blocks for the name lookup and takes the first IPv4 address found; a dotted address passes
// through the same way.
std::string resolveIPv4(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr)
        throw p2p_exception("STUN server not found -- " + host);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

// Callback of the timer in handle_events. The timer only has to wake the loop, so there is nothing
// to do but remove it after one firing.
gboolean keepNothing(gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

std::vector<std::string> usableHostAddresses()
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // A failed query gives the same empty list as a machine with no usable interface.
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address is listed with a null pointer, so that test has to come
        // first.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (a == 0 || (a >> 24) == 127 || (a >> 16) == 0xa9fe)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

IceLink::IceLink(const std::string& stunHost, uint16_t stunPort, std::vector<std::string> localAddresses)
    : hostAddresses_(std::move(localAddresses))
{
    BLOG_TRACE(BC_MRS_P2P_IL, BL_DBG1);
    BLOG_PRINTF(BC_MRS_P2P_IL, BL_INFO, "Creating IceLink object (%p)\n", static_cast<void*>(this));
    // A callable that does nothing lets onData call it unconditionally; an empty std::function
    // would throw for data that comes before the owner sets its own.
    onReceive = [](const char*, size_t) {};
    routeGlibLogging();
    if (hostAddresses_.empty())
        hostAddresses_ = usableHostAddresses();
    // The lookup can throw, and a constructor that throws gets no destructor call, so it runs
    // before the context and agent exist. For the same reason the failure path below releases the
    // context by hand.
    if (!stunHost.empty())
        stunAddress_ = resolveIPv4(stunHost);
    context_ = g_main_context_new();
    // libnice nominates aggressively by default in RFC 5245 mode.
    agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (agent_ == nullptr) {
        g_main_context_unref(context_);
        throw p2p_pj_error(ENOMEM);
    }
    g_object_set(agent_, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, nullptr);
    if (!stunAddress_.empty())
        g_object_set(agent_, "stun-server", stunAddress_.c_str(), "stun-server-port", static_cast<guint>(stunPort),
                     nullptr);
    // Naming addresses confines gathering to them. Text that does not parse as IPv4 is skipped
    // without an error.
    for (const std::string& a : hostAddresses_) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, a.c_str()) && nice_address_ip_version(&address) == 4)
            nice_agent_add_local_address(agent_, &address);
    }
    // The handlers keep a raw pointer to this object, which is why the class cannot be copied and
    // the destructor disconnects them.
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&IceLink::onGatheringDone), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&IceLink::onStateChanged), this);
    BLOG_PRINTF(BC_MRS_P2P_IL, BL_DBG2, "STUN server: \"%.*s:%d\"\n", static_cast<int>(stunHost.size()),
                stunHost.c_str(), static_cast<int>(stunPort));
}

IceLink::~IceLink()
{
    BLOG_TRACE(BC_MRS_P2P_IL, BL_DBG1);
    BLOG_PRINTF(BC_MRS_P2P_IL, BL_INFO, "Destroying IceLink object (%p)\n", static_cast<void*>(this));
    // Handlers go first: removing the stream and draining the context can still dispatch events,
    // and these must not reach an object being destroyed.
    g_signal_handlers_disconnect_by_data(agent_, this);
    if (stream_ != 0) {
        nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
        nice_agent_remove_stream(agent_, stream_);
    }
    g_object_unref(agent_);
    // Let the sources the agent leaves behind end before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
}

void IceLink::create_ice_instance()
{
    BLOG_TRACE(BC_MRS_P2P_IL, BL_DBG1);
    // One link has one stream; a repeated call neither adds another nor gathers again.
    if (stream_ != 0)
        return;
    stream_ = nice_agent_add_stream(agent_, 1);
    if (stream_ == 0)
        throw p2p_pj_error(EINVAL, "cannot add the ICE stream");
    // Received packets are delivered through the link's own context, so onData runs on whichever
    // thread calls handle_events.
    nice_agent_attach_recv(agent_, stream_, 1, context_, &IceLink::onData, this);
    if (!nice_agent_gather_candidates(agent_, stream_))
        throw p2p_pj_error(EADDRNOTAVAIL, "candidate gathering could not start");
}

void IceLink::init_ice_session(char role)
{
    BLOG_TRACE(BC_MRS_P2P_IL, BL_DBG1);
    if (stream_ == 0)
        throw p2p_exception("No ICE session");
    const bool controlling = role == 'o' || role == 'O';
    g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    // These replace the credentials libnice made for the stream. GetLocalConfig reads them back
    // from the agent, so no copy is kept here.
    const std::string ufrag = rndstr(10);
    const std::string password = rndstr(10);
    if (!nice_agent_set_local_credentials(agent_, stream_, ufrag.c_str(), password.c_str()))
        throw p2p_pj_error(EINVAL, "cannot set the ICE credentials");
    // Set last, so a failure above leaves exporting, negotiating and sending refused.
    sessionStarted_ = true;
}

std::string IceLink::GetLocalConfig()
{
    IceConnectionInfo info;
    // Every failure from here on leaves the text empty and falls through to the single throw after
    // the cleanup, so nothing libnice handed out is leaked.
    bool ok = sessionStarted_;
    if (ok) {
        gchar* ufrag = nullptr;
        gchar* password = nullptr;
        ok = nice_agent_get_local_credentials(agent_, stream_, &ufrag, &password);
        if (ok) {
            info.ufrag = ufrag;
            info.password = password;
        }
        g_free(ufrag);
        g_free(password);
    }
    NiceCandidate* fallback = ok ? nice_agent_get_default_local_candidate(agent_, stream_, 1) : nullptr;
    GSList* list = ok ? nice_agent_get_local_candidates(agent_, stream_, 1) : nullptr;
    auto record = [](const NiceCandidate* c) {
        IceCandidateRecord r;
        r.status = 0;
        r.component = c->component_id;
        r.transport = static_cast<uint32_t>(c->transport);
        // An ICE priority is the type preference in the top 8 bits, the local preference in the
        // next 16 and a component part in the low 8. For 2130706431 (0x7effffff) this gives
        // 0xffff, or 65535.
        r.localPreference = (c->priority >> 8) & 0xffff;
        r.priority = c->priority;
        r.foundation = c->foundation;
        r.address = c->addr;
        r.base = c->base_addr;
        r.related = NiceAddress();
        // An initialized address has no family, so the related address is written as "null".
        nice_address_init(&r.related);
        return r;
    };
    std::string text;
    if (fallback != nullptr && list != nullptr) {
        info.candidates.push_back(record(fallback));
        // The default candidate already counts as one, so the loop stops at 9 entries: the default
        // and up to 8 listed ones.
        for (GSList* i = list; i != nullptr && info.candidates.size() <= kIceMaxListedCandidates; i = i->next)
            info.candidates.push_back(record(static_cast<NiceCandidate*>(i->data)));
        text = encodeIceConnectionInfo(info);
    }
    if (fallback != nullptr)
        nice_candidate_free(fallback);
    // The caller owns both the list and the candidates in it; a null list is fine here.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (text.empty())
        throw std::runtime_error("Export encode failed.");
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG3, "IceLink::GetLocalConfig() string: %s\n", text.c_str());
    return text;
}

// Only stores the peer's data; the agent sees it in start_ice_nego. After a false return remote_
// may be partly filled, so negotiation must not be started on it.
bool IceLink::SetRemoteConfig(const std::string& text)
{
    return decodeIceConnectionInfo(text, remote_);
}

void IceLink::start_ice_nego()
{
    BLOG_TRACE(BC_MRS_P2P_IL, BL_DBG1);
    if (!sessionStarted_)
        throw p2p_exception("No ICE session");
    if (remote_.candidates.empty())
        throw p2p_exception("No remote info");
    // Credentials go in before the candidates, because adding candidates can start the checks, and
    // those are authenticated with them.
    if (!nice_agent_set_remote_credentials(agent_, stream_, remote_.ufrag.c_str(), remote_.password.c_str()))
        throw p2p_pj_error(EINVAL, "cannot set the peer's ICE credentials");
    GSList* list = nullptr;
    for (const IceCandidateRecord& r : iceCandidatesToOffer(remote_)) {
        // The text carries no candidate type, so each is entered as a host candidate. The peer's
        // own priority is set explicitly and does not depend on that type.
        NiceCandidate* c = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
        c->stream_id = stream_;
        c->component_id = 1;
        c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        c->priority = r.priority;
        c->addr = r.address;
        c->base_addr = r.base;
        g_strlcpy(c->foundation, r.foundation.c_str(), sizeof c->foundation);
        list = g_slist_append(list, c);
    }
    // A text with only a default candidate passes the earlier test but offers nothing, and ends
    // here.
    if (list == nullptr)
        throw p2p_exception("No remote info");
    const int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (added <= 0)
        throw p2p_pj_error(EINVAL, "no usable remote candidate");
}

void IceLink::SendPacket(const void* bytes, size_t length)
{
    if (!sessionStarted_)
        throw p2p_exception("No ICE session");
    // Before a pair is selected libnice refuses the send; the stream retransmits.
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(length), static_cast<const gchar*>(bytes));
}

void IceLink::handle_events(int maxMs)
{
    // The timer takes an unsigned value: -1 would turn into a wait of about 49 days.
    if (maxMs < 0)
        maxMs = 0;
    // The iteration below blocks until some source is ready; this timer is the source that ends
    // the wait when nothing else happens.
    GSource* bound = g_timeout_source_new(static_cast<guint>(maxMs));
    g_source_set_callback(bound, &keepNothing, nullptr, nullptr);
    g_source_attach(bound, context_);
    g_main_context_iteration(context_, TRUE);
    // If another event came first the timer is still attached, and left there it would wake a
    // later call too early.
    g_source_destroy(bound);
    g_source_unref(bound);
    if (deferred_) {
        // Cleared before the throw, so one error is raised once and the link can go on being
        // polled.
        std::exception_ptr error = deferred_;
        deferred_ = nullptr;
        std::rethrow_exception(error);
    }
}

void IceLink::waitComplete(int polls, int sliceMs, const std::function<bool()>& stop, const char* timeoutText,
                           bool clearFirst)
{
    // Pass clearFirst as false when the completion may have come before this call; clearing it
    // then would lose it and wait for another.
    if (clearFirst)
        complete = false;
    // An iteration returns at the first event, and the agent's check timers
    // fire every few milliseconds: the bound is time, not iterations.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t{polls} * sliceMs);
    while (!complete && !(stop && stop())) {
        // Rounding up matters: with 0.4 ms left, rounding down would give 0 and end the wait
        // early. With 30 ms left and slices of 50, the last poll gets 30.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        handle_events(static_cast<int>(std::min<int64_t>(left.count(), sliceMs)));
    }
    // A wait ended by stop() also arrives here with complete still false, so it raises p2p_timeout
    // just as an elapsed deadline does.
    if (!complete)
        throw p2p_timeout(timeoutText);
    // A completion reports failures too: checks that all failed are no path.
    if (lastStatus != 0)
        throw p2p_pj_error(lastStatus);
}

void IceLink::deferError(std::exception_ptr error)
{
    // The first error is kept, since later ones may only follow from it; they are dropped until
    // handle_events has raised it.
    if (!deferred_)
        deferred_ = std::move(error);
}

void IceLink::completed(int status)
{
    // Logged before the assignments, so the last two numbers are the previous status and flag.
    BLOG_PRINTF(BC_MRS_P2P_IL, BL_DBG2, "cb_on_ice_complete(,%d,%d) %d %d\n", stream_ != 0 ? 1 : 0, status,
                lastStatus, complete ? 1 : 0);
    complete = true;
    lastStatus = status;
}

// Gathering and connectivity checks report through the same flag. A wait for the checks must
// therefore start with it cleared, or it would end on the gathering's completion.
void IceLink::onGatheringDone(NiceAgent*, guint, gpointer data)
{
    static_cast<IceLink*>(data)->completed(0);
}

void IceLink::onStateChanged(NiceAgent*, guint, guint, guint state, gpointer data)
{
    auto* self = static_cast<IceLink*>(data);
    // Only the two outcomes count; the states on the way, such as connecting, leave the waiter
    // polling.
    if (state == NICE_COMPONENT_STATE_READY)
        self->completed(0);
    else if (state == NICE_COMPONENT_STATE_FAILED)
        self->completed(p2p_pj_error::kIceFailed);
}

void IceLink::onData(NiceAgent*, guint, guint, guint length, gchar* bytes, gpointer data)
{
    auto* self = static_cast<IceLink*>(data);
    try {
        // The bytes are libnice's and last only for this call, so a receiver that needs them later
        // must copy them.
        self->onReceive(bytes, length);
    } catch (...) {
        self->deferError(std::current_exception());
    }
}

p2p_pj_error::p2p_pj_error(int status) : clonable_p2p_exception(describe(status)), status_(status) {}

std::string p2p_pj_error::describe(int status)
{
    if (status == kIceFailed)
        return "ICE connectivity checks failed";
    char buffer[200];
    // This is the GNU form of strerror_r, which may return a fixed string and leave the buffer
    // untouched, so the returned pointer is the one to use.
    const char* text = strerror_r(status, buffer, sizeof buffer);
    return text;
}

}  // namespace mrs
