// Listening TCP socket and the listen thread built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "misc/Socket/src/Socket.h"
#include "misc/util/AThread.h"

class CTCPListenSocket : public ATCPSocket {
public:
    explicit CTCPListenSocket(bool ownsHandle = true);
    ~CTCPListenSocket() override;

    void close() override;

    // Option 1 lets the port be bound again at once after a listener closed
    // (SO_REUSEADDR); only before listening.
    void setSocketOption(int option, bool value);

    // interfaceAddress: an IPv4 or IPv6 literal, or null for all interfaces.
    // Returns the port actually bound (the system's choice for port 0).
    uint16_t listen(const char* interfaceAddress, uint16_t port, int backlog);
    uint16_t listen(uint16_t port, int backlog);

    // Waits at most timeoutMs for a connection and hands it to target.
    virtual bool accept(CTCPSocket& target, int timeoutMs);

    bool isListening() const { return listening; }
    const std::string& getInterface() const { return interfaceText; }
    uint16_t getPort() const { return port; }

private:
    bool listening = false;
    std::string interfaceText;
    uint16_t port = 0;
    bool reusePort = false;
};

// A thread that listens on a port and calls onConnectionReceived for every
// accepted connection.
class ATCPListenThread : public AThread {
public:
    explicit ATCPListenThread(int port);
    ~ATCPListenThread() override;

    void main() override;

    virtual void onListening(int port) { (void)port; }
    // May take the socket over; one still owned afterwards is destroyed.
    virtual void onConnectionReceived(std::unique_ptr<CTCPSocket>& socket) = 0;
    virtual void onException(const std::exception& e) = 0;
    virtual void onAcceptTimeout() {}
    virtual void onThreadStart() {}
    virtual void onThreadExit() {}
    // From any thread: sets the stop flag and wakes a waiting accept.
    virtual void stop();

    int getRequestedPort() const { return requestedPort; }
    int getBoundPort() const { return boundPort.load(); }

protected:
    int requestedPort;
    std::atomic<int> boundPort;
    int acceptTimeoutMs = 1000;
    int backlog = 10;
    CTCPListenSocket listenSocket{true};
};
