// Two routers behind a hub (the appliance's router), and numbered traffic
// between them that must arrive complete and in order while their route
// moves from the hub to a direct link.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "router/CMailbox.h"
#include "router/tests/router_test_util.h"

namespace p2ptest {

// Both routers reach each other only through the hub until a direct link is made.
struct Hub {
    mrs::CMessageRouter hub, a, b;
    bool open()
    {
        for (mrs::CMessageRouter* r : {&hub, &a, &b})
            r->setNodeID(7);
        return routertest::link(a, hub, true) && routertest::link(b, hub, true);
    }
    ~Hub()
    {
        a.shutdown();
        b.shutdown();
        hub.shutdown();
    }
};

// x routes to y over a link of its own (not the default route).
inline bool routesDirect(mrs::CMessageRouter& x, mrs::CMessageRouter& y)
{
    CMutexLocker hold;
    return x.findDirectRoute(y.getRouterID(), hold) != nullptr;
}

// A payload from x to a new mailbox on y arrives.
inline bool delivers(mrs::CMessageRouter& x, mrs::CMessageRouter& y, const std::string& text = "over the route")
{
    auto from = x.createMailbox();
    auto to = y.createMailbox();
    if (from->write(to->allocateAddress(0), text, 5000) != static_cast<int>(text.size()))
        return false;
    std::string got;
    return to->readPayload(got, 10000) && got == text;
}

// Numbered messages from one router to another, written and read on threads
// of their own for as long as the flow runs.
class Flow {
public:
    Flow(mrs::CMessageRouter& from, mrs::CMessageRouter& to)
        : out_(from.createMailbox()), in_(to.createMailbox()), dest_(in_->allocateAddress(0))
    {
    }
    ~Flow() { stop(); }

    void start()
    {
        writer_ = std::thread([this] {
            while (!stop_) {
                const std::string text = std::to_string(sent_.load());
                if (out_->write(dest_, text, 10000) != static_cast<int>(text.size())) {
                    writeFailed_ = true;
                    return;
                }
                ++sent_;
                std::this_thread::yield();
            }
        });
        reader_ = std::thread([this] {
            for (;;) {
                std::string got;
                if (in_->readPayload(got, 100)) {
                    received_.push_back(std::stoul(got));
                    ++receivedCount_;
                } else if (stop_ && (writeFailed_ || receivedCount_ >= sent_ || readIdleSinceStop_++ > 100)) {
                    return;
                }
            }
        });
    }
    uint32_t sent() const { return sent_; }
    uint32_t received() const { return receivedCount_; }
    void stop()
    {
        stop_ = true;
        if (writer_.joinable())
            writer_.join();
        if (reader_.joinable())
            reader_.join();
    }
    // Stops the flow; every message arrived once and in the order written.
    ::testing::AssertionResult complete()
    {
        stop();
        if (writeFailed_)
            return ::testing::AssertionFailure() << "a write failed after " << sent_ << " messages";
        if (received_.size() != sent_)
            return ::testing::AssertionFailure() << received_.size() << " of " << sent_ << " messages arrived";
        for (size_t i = 0; i < received_.size(); ++i) {
            if (received_[i] != i)
                return ::testing::AssertionFailure() << "message " << received_[i] << " arrived in place " << i;
        }
        return ::testing::AssertionSuccess();
    }

private:
    std::shared_ptr<mrs::CMailbox> out_, in_;
    mrs::RAddress dest_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> writeFailed_{false};
    std::atomic<uint32_t> sent_{0};
    std::atomic<uint32_t> receivedCount_{0};
    int readIdleSinceStop_ = 0;
    std::vector<uint32_t> received_;
    std::thread writer_, reader_;
};

// Flows both ways between a and b, started before a direct link is made;
// done() lets them run on until both routers route over the direct link (the
// hub's link cannot be taken away to show it: losing the default route ends
// every link) and more messages went that way, then checks their order.
class BothWays {
public:
    BothWays(Hub& h) : h_(h), ab_(h.a, h.b), ba_(h.b, h.a)
    {
        ab_.start();
        ba_.start();
    }
    ::testing::AssertionResult done()
    {
        if (!routertest::eventually([&] { return routesDirect(h_.a, h_.b) && routesDirect(h_.b, h_.a); }, 30000))
            return ::testing::AssertionFailure() << "the direct link never became the route both ways";
        const uint32_t abMark = ab_.received() + 20, baMark = ba_.received() + 20;
        if (!routertest::eventually([&] { return ab_.received() > abMark && ba_.received() > baMark; }, 30000))
            return ::testing::AssertionFailure() << "traffic stalled after the switch: " << ab_.received() << " / "
                                                 << ab_.sent() << " and " << ba_.received() << " / " << ba_.sent();
        ::testing::AssertionResult ab = ab_.complete();
        if (!ab)
            return ab << " (first to second)";
        ::testing::AssertionResult ba = ba_.complete();
        if (!ba)
            return ba << " (second to first)";
        return ::testing::AssertionSuccess();
    }

private:
    Hub& h_;
    Flow ab_, ba_;
};

}  // namespace p2ptest
