#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "misc/Socket/src/MassSocketWaiter.h"
#include "misc/Socket/src/UDPSocket.h"

namespace {

// A socket that claims to hold already-decrypted data.
class BufferedSocket : public CTCPSocket {
public:
    bool pending = true;
    bool hasPendingData() override { return pending; }
};

std::vector<ASocket*> readyList(CMassSocketWaiter& waiter, int timeoutMs)
{
    CMassSocketWaiter::ReadySockets ready;
    std::vector<ASocket*> out;
    waiter.wait(ready, timeoutMs);
    while (ready.next())
        out.push_back(ready.socket());
    return out;
}

// Waits (up to 30 s) until thread tid sits in epoll_wait, as the kernel
// reports it; false when it never got there.
bool blockedInEpoll(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int i = 0; i < 30000; ++i) {
        std::ifstream in(path);
        long nr = -1;
        if (in >> nr && (nr == SYS_epoll_wait || nr == SYS_epoll_pwait))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(MassSocketWaiter, ReportsReadableSocketsWithBitsAndContext)
{
    CTCPSocketPair a, b;
    CMassSocketWaiter waiter;
    waiter.waitForRead(a.second());
    waiter.waitForRead(b.second());
    int tag = 0;
    waiter.setSocketContext(a.second(), &tag);
    EXPECT_EQ(waiter.getSocketEventMask(a.second()), 1);
    EXPECT_TRUE(readyList(waiter, 0).empty());  // a plain socket needs real input

    int error = 0;
    a.first()->write(CTCPSocket::WaitAll, "x", 1, error);
    CMassSocketWaiter::ReadySockets ready;
    ASSERT_TRUE(waiter.wait(ready, 5000));
    ASSERT_TRUE(ready.next());
    EXPECT_EQ(ready.socket(), a.second());
    EXPECT_EQ(ready.events(), 1);
    EXPECT_EQ(ready.context(), &tag);
    EXPECT_FALSE(ready.next());

    waiter.waitForWrite(b.second());
    EXPECT_EQ(waiter.getSocketEventMask(b.second()), 3);
    waiter.stopWaitingForRead(b.second());
    EXPECT_EQ(waiter.getSocketEventMask(b.second()), 2);
    auto list = readyList(waiter, 5000);
    EXPECT_NE(std::find(list.begin(), list.end(), b.second()), list.end());
}

TEST(MassSocketWaiter, PendingDataIsReportedWithoutWaiting)
{
    BufferedSocket buffered;
    CTCPSocketPair pair;
    buffered.adoptConnection(*pair.second());
    CMassSocketWaiter waiter;
    waiter.waitForRead(&buffered);
    const auto start = std::chrono::steady_clock::now();
    auto list = readyList(waiter, 10000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], &buffered);
    buffered.pending = false;
    EXPECT_TRUE(readyList(waiter, 0).empty());
}

TEST(MassSocketWaiter, EntriesOfRemovedOrReaddedSocketsAreSkipped)
{
    CTCPSocketPair a, b;
    CMassSocketWaiter waiter;
    waiter.waitForRead(a.second());
    waiter.waitForRead(b.second());
    int error = 0;
    a.first()->write(CTCPSocket::WaitAll, "x", 1, error);
    b.first()->write(CTCPSocket::WaitAll, "x", 1, error);
    for (ASocket* s : {static_cast<ASocket*>(a.second()), static_cast<ASocket*>(b.second())}) {
        pollfd p{s->getHandle(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);  // both bytes arrived
    }
    CMassSocketWaiter::ReadySockets ready;
    ASSERT_TRUE(waiter.wait(ready, 5000));
    waiter.removeSocket(a.second());
    waiter.removeSocket(b.second());
    waiter.waitForRead(b.second());  // a new registration, a new serial
    EXPECT_FALSE(ready.next());
    EXPECT_EQ(waiter.getSocketEventMask(a.second()), 0);
    waiter.removeSocket(a.second());  // not registered: nothing happens
    waiter.setSocketContext(a.second(), &error);
    EXPECT_EQ(waiter.getSocketEventMask(a.second()), 0);
}

TEST(MassSocketWaiter, FailedRegistrationLeavesNoRecord)
{
    CMassSocketWaiter waiter;
    CTCPSocket closed;  // handle -1: the kernel refuses it
    EXPECT_THROW(waiter.waitForRead(&closed), std::runtime_error);
    EXPECT_EQ(waiter.getSocketEventMask(&closed), 0);
    EXPECT_EQ(waiter.registeredCount(), 0u);
    EXPECT_TRUE(readyList(waiter, 0).empty());
    try {
        waiter.addDelOrChangeSocket(&closed, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("addDelOrChangeSocket -- error adding socket to epoll structure -- ", 0),
                  0u);
        EXPECT_NE(std::string(e.what()).find(" -- socket->getHandle(): -1"), std::string::npos);
    }
    // The same socket can be registered once it has a descriptor.
    CTCPSocketPair pair;
    closed.adoptConnection(*pair.second());
    waiter.waitForRead(&closed);
    EXPECT_EQ(waiter.getSocketEventMask(&closed), 1);
}

TEST(MassSocketWaiter, WakeupFromAnotherThreadAndCollapsing)
{
    // A wake-up ends a wait in progress long before its limit.
    constexpr int kLimitMs = 30000;
    CMassSocketWaiter waiter;
    CTCPSocketPair pair;
    waiter.waitForRead(pair.second());
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> seenWaiting{false};
    std::thread waker([&] {
        seenWaiting = blockedInEpoll(self);
        waiter.wakeup();
    });
    CMassSocketWaiter::ReadySockets ready;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiter.wait(ready, kLimitMs));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLimitMs));
    waker.join();
    EXPECT_TRUE(seenWaiting);
    waiter.wakeup();
    waiter.wakeup();
    EXPECT_FALSE(waiter.wait(ready, kLimitMs));
    EXPECT_FALSE(waiter.wait(ready, 0));  // both wakeups were used up by one wait
}

volatile sig_atomic_t gSignals = 0;
void countSignal(int) { gSignals = gSignals + 1; }

TEST(MassSocketWaiter, SignalDuringWaitEndsItWithoutError)
{
    constexpr int kLimitMs = 30000;
    struct sigaction action{};
    action.sa_handler = countSignal;
    struct sigaction previous{};
    sigaction(SIGUSR1, &action, &previous);
    gSignals = 0;
    CMassSocketWaiter waiter;
    CTCPSocketPair pair;
    waiter.waitForRead(pair.second());
    const pthread_t self = pthread_self();
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> seenWaiting{false};
    std::thread signaller([&] {
        seenWaiting = blockedInEpoll(tid);
        pthread_kill(self, SIGUSR1);
    });
    CMassSocketWaiter::ReadySockets ready;
    const auto start = std::chrono::steady_clock::now();
    bool result = true;
    EXPECT_NO_THROW(result = waiter.wait(ready, kLimitMs));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLimitMs));
    signaller.join();
    EXPECT_TRUE(seenWaiting);
    EXPECT_FALSE(result);
    EXPECT_EQ(gSignals, 1);
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
