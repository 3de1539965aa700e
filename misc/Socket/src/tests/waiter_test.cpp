#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    CMassSocketWaiter waiter;
    CTCPSocketPair pair;
    waiter.waitForRead(pair.second());
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        waiter.wakeup();
    });
    CMassSocketWaiter::ReadySockets ready;
    EXPECT_FALSE(waiter.wait(ready, -1));
    waker.join();
    waiter.wakeup();
    waiter.wakeup();
    EXPECT_FALSE(waiter.wait(ready, -1));
    EXPECT_FALSE(waiter.wait(ready, 0));  // both wakeups were used up by one wait
}

void noop(int) {}

TEST(MassSocketWaiter, SignalDuringWaitIsNotAnError)
{
    struct sigaction action{};
    action.sa_handler = noop;
    sigaction(SIGUSR1, &action, nullptr);
    CMassSocketWaiter waiter;
    const pthread_t self = pthread_self();
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(self, SIGUSR1);
    });
    CMassSocketWaiter::ReadySockets ready;
    EXPECT_NO_THROW(waiter.wait(ready, 5000));
    signaller.join();
}

}  // namespace
