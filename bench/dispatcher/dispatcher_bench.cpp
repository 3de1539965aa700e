// Messages from a mailbox through the feeder, matching and posting to a
// processing thread, beside a bare mutex/condition-variable hand-off of the
// same string maps; and a dispatch-and-wait round trip whose answer crosses
// a loopback link, beside two mailbox writes over that link. Goals: the
// dispatcher within 3x of the bare hand-off; the round trip within 1.5x of
// the two writes. Both dispatcher benchmarks also run with the short watches
// before a sleep fixed at their longest (...FixedWatch): the adaptive ones
// within 1.05x of that time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/fixed_watches.h"
#include "bench/router/linked_routers.h"
#include "misc/Socket/src/ListenSocket.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/CRecipientRegistrar.h"
#include "session/IMessageRouterCluster.h"
#include "session/MessageProcessor.h"

using namespace message_dispatcher;

namespace {

constexpr int kBatch = 512;

StringMap sampleMap()
{
    return {{"action", "GetInfo"}, {"ckey", "7"}, {"gsnumber", "12"}, {"responseAddress", "7:1500:2048"},
            {"text", std::string(100, 't')}};
}

class Cluster : public mrs::IMessageRouterCluster {
public:
    explicit Cluster(mrs::CMessageRouter& r)
        : router_(r)
    {
    }
    bool isLocalAddress(const mrs::RAddress& a) override { return a.routerID == 1 || router_.isLocalAddress(a); }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override
    {
        return router_.createMailbox();
    }

private:
    mrs::CMessageRouter& router_;
};

class Counter : public AThreadedMessageProcessor {
public:
    explicit Counter(CDispatcher* d)
        : AThreadedMessageProcessor(d, "SystemInfo")
    {
    }
    ~Counter() override { setEnabled(false); }
    bool processMessage(const CDispatchedMessage& m) override
    {
        benchmark::DoNotOptimize(m.getValues().size());
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        cond.notify_all();
        return true;
    }
    void waitFor(int64_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable cond;
    int64_t count = 0;
};

void BM_DispatcherThroughput(benchmark::State& state)
{
    mrs::CMessageRouter router(0);
    router.setNodeID(7);
    Cluster cluster(router);
    CDispatcher dispatcher(&cluster);
    CDispatcherFeeder feeder(&router, &dispatcher, true);
    // Other recipients of the service that the matching has to pass over.
    CRecipientRegistrar others(&dispatcher);
    DirectCallDelegator direct;
    for (int i = 0; i < 8; ++i)
        others.registerRecipient([](const CDispatchedMessage&) { return true; }, "SystemInfo",
                                 StringMap{{"action", "Other" + std::to_string(i)}}, i, &direct);
    Counter counter(&dispatcher);
    counter.setEnabled(true);
    auto in = router.createMailbox();
    in->allocateAddress();
    const std::string payload = "SystemInfo\n" + mapToEscapedString(sampleMap());
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            in->write(feeder.getAddress(), payload, -1);
        sent += kBatch;
        counter.waitFor(sent);
    }
    counter.setEnabled(false);
    others.unregisterAllRecipients();
    state.SetItemsProcessed(sent);
}

void BM_BareHandOff(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable ready, done;
    std::deque<StringMap> queue;
    int64_t handled = 0;
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            ready.wait(lock, [&] { return stop || !queue.empty(); });
            if (queue.empty())
                return;
            StringMap m = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            benchmark::DoNotOptimize(m.size());
            lock.lock();
            ++handled;
            done.notify_all();
        }
    });
    const StringMap sample = sampleMap();
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(sample);
            }
            ready.notify_one();
        }
        sent += kBatch;
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return handled >= sent; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    ready.notify_one();
    consumer.join();
    state.SetItemsProcessed(sent);
}

using Linked = benchlink::LinkedRouters;

// The request goes to a recipient on the feeder thread, which asks an echo
// on the other router over the link and hands the answer to the waiting
// request (answers are taken only from this process's routers).
void BM_DispatchAndWaitOverLink(benchmark::State& state)
{
    Linked r;
    Cluster cluster(r.a);
    CDispatcher dispatcher(&cluster);
    DirectCallDelegator direct;
    dispatcher.setDefaultCallDelegator(&direct, false);
    CDispatcherFeeder feeder(&r.a, &dispatcher, true);
    dispatcher.setPrimaryFeeder(&feeder);

    auto echo = r.b.createMailbox();
    const mrs::RAddress echoAddress = echo->allocateAddress();
    auto out = r.a.createMailbox();
    const mrs::RAddress outAddress = out->allocateAddress();
    std::atomic<bool> stop{false};
    std::thread echoThread([&] {
        mrs::RMailboxMessage m;
        while (!stop)
            if (echo->read(m, 100))
                echo->write(outAddress, m.payload, -1);
    });
    // The recipient asks the peer and hands its answer to the waiting request.
    CRecipientRegistrar registrar(&dispatcher);
    registrar.registerRecipient(
        [&](const CDispatchedMessage& m) {
            if (out->write(echoAddress, makeTextPayload("Reply", mapToEscapedString(m.getValues())), -1) <= 0)
                return false;
            std::string answer;
            if (!out->readPayload(answer, 5000))
                return false;
            return out->write(mrs::RAddress(m.getValue("responseAddress")), answer, -1) > 0;
        },
        "Ask", 0, nullptr);

    for (auto _ : state) {
        StringMap request = sampleMap();
        std::string service;
        StringMap answer;
        if (!dispatcher.dispatchAndWaitForResponse("Ask", request, service, answer, 5000))
            state.SkipWithError("no answer");
    }
    stop = true;
    echoThread.join();
    registrar.unregisterAllRecipients();
    dispatcher.setDefaultCallDelegator(nullptr, false);
    state.SetItemsProcessed(state.iterations());
}

void BM_TwoMailboxWritesOverLink(benchmark::State& state)
{
    Linked r;
    benchlink::mailboxRoundTrips(state, r, "Ask\n" + mapToEscapedString(sampleMap()));
}

}  // namespace

BENCHMARK(BM_DispatcherThroughput)->UseRealTime();
BENCHMARK(benchwatch::fixed<BM_DispatcherThroughput>)->Name("BM_DispatcherThroughputFixedWatch")->UseRealTime();
BENCHMARK(BM_BareHandOff)->UseRealTime();
BENCHMARK(BM_DispatchAndWaitOverLink)->UseRealTime();
BENCHMARK(benchwatch::fixed<BM_DispatchAndWaitOverLink>)->Name("BM_DispatchAndWaitOverLinkFixedWatch")->UseRealTime();
BENCHMARK(BM_TwoMailboxWritesOverLink)->UseRealTime();

BENCHMARK_MAIN();
