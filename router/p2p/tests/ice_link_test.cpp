// Two ICE links in one process, on host candidates of 127.0.0.1, negotiate a
// path and carry a pseudotcp stream. One thread drives both contexts in
// turn, so nothing here depends on thread scheduling.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "router/p2p/IceLink.h"
#include "router/p2p/P2PErrors.h"
#include "router/p2p/TcpConnection.h"

namespace {

using Clock = std::chrono::steady_clock;

// One end of the connection: the ICE link, the pseudotcp stream over it, and the socket the router
// would use. The tests take two of these through the same steps: gather, set the role, swap texts,
// clear complete, negotiate, then connect the streams. Members are destroyed in reverse order, so
// the stream goes before the link whose context and SendPacket() it uses. poll() waits at most 2
// per turn, or less if updateClock() returns less, because the same thread has to serve the other
// side next.
struct Side {
    std::unique_ptr<mrs::IceLink> link = std::make_unique<mrs::IceLink>("", 0, std::vector<std::string>{"127.0.0.1"});
    std::unique_ptr<mrs::TcpConnection> tcp;
    std::unique_ptr<CTCPSocket> outer;

    void poll()
    {
        int slice = 2;
        if (tcp) {
            slice = std::min(slice, tcp->updateClock());
            tcp->raiseDeferred();
        }
        link->handle_events(slice);
    }
};

// Drives both sides until done() or the bound passes; false on the bound.
bool pumpUntil(Side& a, Side& b, const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30))
{
    // done() is tested before the time, so a condition that already holds needs no poll. The time
    // is looked at once a round, so the bound can be passed by one round.
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        a.poll();
        b.poll();
    }
    return true;
}

// The ASSERT macros return only from this helper; the calling test carries on after a failure
// here.
void gatherAndExchange(Side& o, Side& a)
{
    o.link->create_ice_instance();
    a.link->create_ice_instance();
    ASSERT_TRUE(pumpUntil(o, a, [&] { return o.link->complete && a.link->complete; }));
    // The role is set before the local text is read, and both texts are read before either is
    // handed over.
    o.link->init_ice_session('o');
    a.link->init_ice_session('a');
    const std::string oText = o.link->GetLocalConfig();
    const std::string aText = a.link->GetLocalConfig();
    EXPECT_NE(oText.find("127.0.0.1:"), std::string::npos) << oText;
    ASSERT_TRUE(o.link->SetRemoteConfig(aText));
    ASSERT_TRUE(a.link->SetRemoteConfig(oText));
    // The same flag reports the end of gathering and the end of negotiation. Left set, it would
    // end the next wait before any check had run.
    o.link->complete = false;
    a.link->complete = false;
}

void connectStreams(Side& o, Side& a)
{
    for (Side* s : {&o, &a}) {
        mrs::IceLink* link = s->link.get();
        // Outgoing packets go from the stream to SendPacket(), incoming ones from onReceive to
        // onPacket(). The lambdas hold plain pointers, so link and stream must both stay in place
        // while packets flow. Both directions are joined before startConnect(), or the peer's
        // first packets would find no receiver.
        s->tcp = std::make_unique<mrs::TcpConnection>(
            link->context(), [link](const char* p, size_t n) { link->SendPacket(p, n); }, mrs::IceLink::mtu());
        mrs::TcpConnection* tcp = s->tcp.get();
        link->onReceive = [tcp](const char* p, size_t n) { tcp->onPacket(p, n); };
    }
    ASSERT_EQ(o.tcp->startConnect(), 0);
    // Both ends start the connection; neither only listens.
    ASSERT_EQ(a.tcp->startConnect(), 0);
    ASSERT_TRUE(pumpUntil(o, a, [&] {
        return o.tcp->state() == mrs::TcpConnection::kEstablished &&
               a.tcp->state() == mrs::TcpConnection::kEstablished;
    }));
    o.outer = o.tcp->open();
    a.outer = a.tcp->open();
    ASSERT_TRUE(o.outer && a.outer);
}

// Sends `data` from one outer end to the other while pumping; returns what arrived.
std::string carry(Side& from, Side& to, const std::string& data)
{
    const int out = from.outer->getHandle(true);
    const int in = to.outer->getHandle(true);
    size_t sent = 0;
    std::string got;
    char buffer[16384];
    // The condition does the transfer itself: each round writes what fits and reads what has come.
    // Neither call may block, because this one thread also drives the side that would have to make
    // room.
    pumpUntil(from, to, [&] {
        if (sent < data.size()) {
            // A short write moves sent on by what was taken; a full buffer gives -1 and the rest
            // is tried again next round. MSG_NOSIGNAL turns a closed peer into an error where
            // SIGPIPE would end the process.
            const ssize_t n = ::send(out, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        for (;;) {
            const ssize_t n = ::recv(in, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got.size() >= data.size();
    });
    // The result of pumpUntil() is not looked at: after a timeout the string is short and the
    // caller's comparison fails.
    return got;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // With seed 1 the bytes begin 0, 16, 32, 49. The sequence repeats only after 2048 bytes, so
    // lost or swapped pieces show up in the comparison.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) >> 3);
    return s;
}

// A peer that numbers its transports otherwise (here 1 and 2) still gets a path.
TEST(IceLink, PeerTransportNumbersDoNotMatter)
{
    Side o, a;
    o.link->create_ice_instance();
    a.link->create_ice_instance();
    ASSERT_TRUE(pumpUntil(o, a, [&] { return o.link->complete && a.link->complete; }));
    o.link->init_ice_session('o');
    a.link->init_ice_session('a');
    auto renumbered = [](const std::string& text, uint32_t transport) {
        mrs::IceConnectionInfo info;
        EXPECT_TRUE(mrs::decodeIceConnectionInfo(text, info));
        // Only the transport changes; credentials and addresses pass through, so any failure comes
        // from the number.
        for (mrs::IceCandidateRecord& r : info.candidates)
            r.transport = transport;
        return mrs::encodeIceConnectionInfo(info);
    };
    ASSERT_TRUE(o.link->SetRemoteConfig(renumbered(a.link->GetLocalConfig(), 1)));
    ASSERT_TRUE(a.link->SetRemoteConfig(renumbered(o.link->GetLocalConfig(), 2)));
    o.link->complete = false;
    a.link->complete = false;
    o.link->start_ice_nego();
    a.link->start_ice_nego();
    ASSERT_TRUE(pumpUntil(o, a, [&] { return o.link->complete && a.link->complete; }));
    // complete is set after failed checks as well, so the status has to be looked at too.
    EXPECT_EQ(o.link->lastStatus, 0);
    EXPECT_EQ(a.link->lastStatus, 0);
}

TEST(IceLink, LoopbackLinkCarriesAStreamBothWays)
{
    Side o, a;
    gatherAndExchange(o, a);
    o.link->start_ice_nego();
    a.link->start_ice_nego();
    ASSERT_TRUE(pumpUntil(o, a, [&] { return o.link->complete && a.link->complete; }));
    EXPECT_EQ(o.link->lastStatus, 0);
    EXPECT_EQ(a.link->lastStatus, 0);
    connectStreams(o, a);

    // More than the stream's buffers and the bridge's, so both must refill.
    const std::string there = pattern(400000, 1);
    const std::string back = pattern(150000, 7);
    // Compared inside EXPECT_TRUE, so a failure does not print 400000 bytes.
    EXPECT_TRUE(carry(o, a, there) == there);
    EXPECT_TRUE(carry(a, o, back) == back);

    // The router closing its end ends the read cycle; the stream stays until shut down.
    a.outer->close();
    // Ten rounds give the bridge time to notice the close before the state is checked.
    for (int i = 0; i < 10; ++i) {
        a.poll();
        o.poll();
    }
    EXPECT_EQ(a.tcp->state(), mrs::TcpConnection::kEstablished);
    a.tcp->shutdown();
    o.tcp->shutdown();
}

TEST(IceLink, FailedChecksAreAFailureNotACompletion)
{
    Side o, a;
    gatherAndExchange(o, a);
    // The peer's password is wrong: every check is refused.
    std::string text = a.link->GetLocalConfig();
    const size_t firstSep = text.find(';');
    const size_t secondSep = text.find(';', firstSep + 1);
    // Replaces what lies between the first two semicolons: "ab;secret;..." has them at 2 and 9, so
    // 6 characters from position 3 are exchanged.
    text.replace(firstSep + 1, secondSep - firstSep - 1, "wrongpassword");
    // Takes the place of the correct text that gatherAndExchange() had set.
    ASSERT_TRUE(o.link->SetRemoteConfig(text));
    o.link->start_ice_nego();
    a.link->start_ice_nego();
    bool failed = false;
    try {
        const auto end = Clock::now() + std::chrono::seconds(60);
        // Only o was given the wrong password, so only its end is awaited; a is polled because it
        // has to answer.
        while (!o.link->complete && Clock::now() < end) {
            a.poll();
            o.poll();
        }
        // The checks have ended by now; this call turns the recorded failure into the exception.
        o.link->waitComplete(1, 0, {}, "Ice negotiation", false);
    } catch (const mrs::p2p_pj_error& e) {
        failed = true;
        EXPECT_EQ(e.status(), mrs::p2p_pj_error::kIceFailed);
    }
    EXPECT_TRUE(failed);
}

TEST(IceLink, NegotiationWithoutRemoteInfoIsRefused)
{
    mrs::IceLink link("", 0, {"127.0.0.1"});
    // Refused at two stages: first with no ICE instance at all, then with instance and session but
    // no text from the peer.
    EXPECT_THROW(link.start_ice_nego(), mrs::p2p_exception);
    link.create_ice_instance();
    link.init_ice_session('a');
    try {
        link.start_ice_nego();
        FAIL();
    } catch (const mrs::p2p_exception& e) {
        EXPECT_STREQ(e.what(), "No remote info");
    }
    EXPECT_FALSE(link.SetRemoteConfig("u;p;"));
}

// The agent's timers wake the context every few milliseconds during checks:
// the wait's bound is its time, however many events come in it.
TEST(IceLink, WaitingLastsItsTimeOnABusyContext)
{
    mrs::IceLink link("", 0, {"127.0.0.1"});
    GSource* busy = g_timeout_source_new(1);
    // G_SOURCE_CONTINUE keeps the timer firing, about once a millisecond.
    g_source_set_callback(busy, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(busy, link.context());
    const auto began = Clock::now();
    // 4 times 100 ms make the 400 ms checked below. A wait that counted wakeups would be over
    // after about four of them.
    EXPECT_THROW(link.waitComplete(4, 100, {}, "busy", true), mrs::p2p_timeout);
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(400));
    // Destroying takes the source off the context; the unref then gives up the reference held
    // since its creation.
    g_source_destroy(busy);
    g_source_unref(busy);
}

TEST(P2PErrors, CloneKeepsTheType)
{
    const mrs::p2p_timeout timeout("Ice negotiation");
    std::unique_ptr<mrs::p2p_exception> copy = timeout.clone();
    // The copy is held by a base pointer, and throwing *copy would cut it down to p2p_exception.
    // rethrow() has to throw the real type.
    EXPECT_THROW(copy->rethrow(), mrs::p2p_timeout);
    const mrs::p2p_pj_error pj(ECONNREFUSED);
    EXPECT_THROW(pj.clone()->rethrow(), mrs::p2p_pj_error);
    EXPECT_STRNE(pj.what(), "");
}

}  // namespace
