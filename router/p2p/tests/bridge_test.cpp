// Two pseudotcp bridges joined by an in-memory datagram wire, driven by the
// test's own loop on one context: what goes into one outer end comes out of
// the other byte for byte, however the writer and the reader cut it, also
// when the reader stalls until the inner end refuses more; and a closed outer
// end stops the reads without keeping the context busy.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "misc/util/tests/log_capture.h"
#include "router/p2p/TcpConnection.h"

namespace {

struct Bridges {
    GMainContext* context = g_main_context_new();
    std::deque<std::string> toA, toB;
    std::unique_ptr<mrs::TcpConnection> a, b;
    std::unique_ptr<CTCPSocket> outA, outB;

    Bridges()
    {
        a = std::make_unique<mrs::TcpConnection>(context, [this](const char* p, size_t n) { toB.emplace_back(p, n); },
                                                 1400);
        b = std::make_unique<mrs::TcpConnection>(context, [this](const char* p, size_t n) { toA.emplace_back(p, n); },
                                                 1400);
    }
    ~Bridges()
    {
        outA.reset();
        outB.reset();
        a.reset();
        b.reset();
        g_main_context_unref(context);
    }
    // Delivers every datagram on the wire, runs both clocks and the context;
    // false when the context still had work after many passes (a source that
    // is ready on every pass never lets its thread wait).
    bool pump()
    {
        while (!toA.empty() || !toB.empty()) {
            while (!toB.empty()) {
                const std::string d = std::move(toB.front());
                toB.pop_front();
                b->onPacket(d.data(), d.size());
            }
            while (!toA.empty()) {
                const std::string d = std::move(toA.front());
                toA.pop_front();
                a->onPacket(d.data(), d.size());
            }
        }
        a->updateClock();
        b->updateClock();
        bool idle = false;
        for (int i = 0; i < 10000 && !idle; ++i)
            idle = !g_main_context_iteration(context, FALSE);
        a->raiseDeferred();
        b->raiseDeferred();
        return idle;
    }
    bool open()
    {
        a->startConnect();
        b->startConnect();
        for (int i = 0; i < 100000; ++i) {
            if (a->state() == mrs::TcpConnection::kEstablished && b->state() == mrs::TcpConnection::kEstablished) {
                outA = a->open();
                outB = b->open();
                return outA && outB;
            }
            pump();
        }
        return false;
    }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251) >> 2);
    return s;
}

// Writes `data` into `from` in pieces of writeStep and reads `to` in pieces of
// readStep; with stallFor > 0 the reader first leaves that many pump passes
// out, so the far bridge's inner end fills and its sends wait for room.
// Bounded in pump passes, not in time.
std::string carry(Bridges& w, CTCPSocket& from, CTCPSocket& to, const std::string& data, size_t writeStep,
                  size_t readStep, int stallFor)
{
    const int out = from.getHandle(true);
    const int in = to.getHandle(true);
    size_t sent = 0;
    std::string got;
    std::vector<char> buffer(readStep);
    for (int pass = 0; pass < 2000000 && got.size() < data.size(); ++pass) {
        while (sent < data.size()) {
            const size_t step = std::min(writeStep, data.size() - sent);
            const ssize_t n = ::send(out, data.data() + sent, step, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        EXPECT_TRUE(w.pump());
        if (pass < stallFor)
            continue;
        for (;;) {
            const ssize_t n = ::recv(in, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buffer.data(), static_cast<size_t>(n));
        }
    }
    return got;
}

}  // namespace

TEST(PseudoTcpBridge, StreamArrivesWholeUnderEverySplit)
{
    struct Case {
        size_t total, writeStep, readStep;
        int stallFor;
    };
    // Pieces below, at and around the bridge's 2,048-byte step, and a reader
    // that stalls long enough for the inner end to refuse more.
    const Case cases[] = {
        {5000, 1, 1, 0},          {20000, 7, 13, 0},           {100000, 2047, 2049, 0},
        {100000, 2048, 2048, 0},  {100000, 2049, 2047, 0},     {300000, 65536, 100, 0},
        {1 << 20, 1 << 20, 65536, 0}, {1 << 20, 4099, 16384, 400},
    };
    Bridges w;
    ASSERT_TRUE(w.open());
    for (const Case& c : cases) {
        const std::string data = pattern(c.total);
        const std::string there = carry(w, *w.outA, *w.outB, data, c.writeStep, c.readStep, c.stallFor);
        ASSERT_EQ(there.size(), data.size()) << c.total << "/" << c.writeStep << "/" << c.readStep;
        EXPECT_TRUE(there == data) << "a to b: " << c.total << "/" << c.writeStep << "/" << c.readStep;
        const std::string back = carry(w, *w.outB, *w.outA, data, c.readStep, c.writeStep, c.stallFor);
        ASSERT_EQ(back.size(), data.size()) << c.total << "/" << c.readStep << "/" << c.writeStep;
        EXPECT_TRUE(back == data) << "b to a: " << c.total << "/" << c.readStep << "/" << c.writeStep;
    }
}

TEST(PseudoTcpBridge, ClosedOuterEndEndsTheReadsAndLetsTheContextWait)
{
    LogCapture log(LogCapture::allLevels(BC_MRS_P2P));
    Bridges w;
    ASSERT_TRUE(w.open());
    const std::string data = pattern(30000);
    ASSERT_TRUE(carry(w, *w.outA, *w.outB, data, 4096, 4096, 0) == data);
    // The writer closes its end with bytes still on their way in.
    ASSERT_EQ(::send(w.outA->getHandle(true), data.data(), 5000, MSG_DONTWAIT | MSG_NOSIGNAL), 5000);
    w.outA.reset();
    const auto ends = [&] { return log.count(BC_MRS_P2P, BL_DBG1, "bytes_read: 0"); };
    std::string got;
    std::vector<char> buffer(4096);
    bool idle = true;
    for (int pass = 0; pass < 1000 && idle && (got.size() < 5000 || ends() == 0); ++pass) {
        idle = w.pump();
        for (;;) {
            const ssize_t n = ::recv(w.outB->getHandle(true), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buffer.data(), static_cast<size_t>(n));
        }
    }
    EXPECT_TRUE(idle) << "the context stayed busy after the close";
    EXPECT_EQ(got.size(), 5000u);
    EXPECT_TRUE(got == data.substr(0, 5000));
    EXPECT_EQ(ends(), 1u);
    // A hung-up end no longer makes every pass of the context ready.
    for (int pass = 0; pass < 20; ++pass)
        EXPECT_TRUE(w.pump()) << pass;
    EXPECT_EQ(ends(), 1u);
}
