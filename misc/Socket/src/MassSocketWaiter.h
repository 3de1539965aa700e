// Waits for readiness on many sockets with one epoll instance; another thread
// can wake a wait through a pipe. Sockets whose TLS layer already holds
// decrypted data are reported ready without waiting for the network.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

class ASocket;

class CMassSocketWaiter {
public:
    enum EventBits { EventRead = 1, EventWrite = 2 };

    struct Registration {
        uint64_t serial = 0;
        ASocket* socket = nullptr;  // not owned
        int mask = 0;
        void* context = nullptr;
        size_t readySlot = static_cast<size_t>(-1);  // position in the ready set
    };

    // One ready socket: its registration as it was, with the bits found.
    struct Entry {
        uint64_t serial = 0;
        ASocket* socket = nullptr;
        int events = 0;
        void* context = nullptr;
    };

    class ReadySockets {
    public:
        ReadySockets() = default;
        // Moves to the next entry whose socket is still registered under the
        // same serial; false at the end.
        bool next();
        ASocket* socket() const { return current().socket; }
        int events() const { return current().events; }
        void* context() const { return current().context; }
        size_t size() const { return entries_.size(); }

    private:
        friend class CMassSocketWaiter;
        const Entry& current() const;

        const CMassSocketWaiter* waiter_ = nullptr;
        std::vector<Entry> entries_;
        bool notStarted_ = true;
        size_t index_ = 0;
    };

    CMassSocketWaiter();
    CMassSocketWaiter(const CMassSocketWaiter&) = delete;
    CMassSocketWaiter& operator=(const CMassSocketWaiter&) = delete;
    virtual ~CMassSocketWaiter();

    // Registers, changes or (mask 0) removes a socket.
    void addDelOrChangeSocket(ASocket* socket, int mask);
    void waitForRead(ASocket* socket);
    void waitForWrite(ASocket* socket);
    void stopWaitingForRead(ASocket* socket);
    void stopWaitingForWrite(ASocket* socket);
    void removeSocket(ASocket* socket);
    int getSocketEventMask(ASocket* socket) const;
    void setSocketContext(ASocket* socket, void* context);

    // true when at least one socket is in result; timeoutMs as epoll_wait.
    bool wait(ReadySockets& result, int timeoutMs);
    // Makes a running or the next wait return; safe from any thread.
    void wakeup();

    size_t registeredCount() const { return index_.size(); }

private:
    void reallocEventsArray(size_t need);
    // Puts reg into the ready set; merge adds bits to an entry already there.
    void putReady(Registration* reg, int bits, bool merge);
    void dropReady(Registration* reg);
    const Registration* find(const ASocket* socket) const;

    std::unordered_map<const ASocket*, std::unique_ptr<Registration>> index_;
    uint64_t counter_ = 0;
    int epollFd_ = -1;
    std::vector<epoll_event> events_;
    int pipeRead_ = -1;
    int pipeWrite_ = -1;
    // The ready set, with the record of each entry beside it (a record leaves
    // the ready set before it is destroyed).
    std::vector<Entry> ready_;
    std::vector<Registration*> readyRecords_;
};
