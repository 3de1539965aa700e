// The socket class tree: ASocket -> ATCPSocket -> CTCPSocket, the IPv6 site
// switch, and the shared error texts ("operation" + label + " -- " + detail).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "misc/Socket/src/AddressList.h"

class ASocket {
public:
    explicit ASocket(bool ownsHandle);
    ASocket(const ASocket&) = delete;
    ASocket& operator=(const ASocket&) = delete;
    virtual ~ASocket();

    virtual int getHandle(bool throwIfInvalid = true) const;
    virtual void close();
    virtual void invalidate();
    // May be called from another thread to break a blocked read or write.
    virtual void shutdown(int how);
    virtual bool hasPendingData();
    virtual void blockSocket(bool blocking);

    const std::string& getLabel() const { return label; }
    void setLabel(const std::string& text) { label = text; }
    uint64_t getBytesReceived() const { return bytesReceived; }
    uint64_t getBytesSent() const { return bytesSent; }
    int64_t getCreationTime() const { return creationTime; }
    int getShutdownState() const { return shutdownState.load(); }
    bool isBlocking() const { return blocking.load(); }
    bool getOwnsHandle() const { return ownsHandle; }

protected:
    // Composes "op" + label + " -- " + detail into a std::runtime_error.
    [[noreturn]] void fail(const char* operation, const std::string& detail) const;

    // handle and shutdown state are touched by shutdown() from other threads;
    // stateLock serialises that against close and donation, so a descriptor
    // number is never shut down after it was closed and reused.
    std::atomic<int> handle{-1};
    std::atomic<int> shutdownState{2};
    std::atomic<bool> blocking{true};
    bool ownsHandle;
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    std::string label;
    int64_t creationTime = 0;
    mutable std::recursive_mutex stateLock;
};

class ATCPSocket : public ASocket {
public:
    explicit ATCPSocket(bool ownsHandle);
    // socket(family, SOCK_STREAM, ...) with close-on-exec.
    void createSocketHandle(int family);
};

class CTCPSocket : public ATCPSocket {
public:
    enum WaitTypes { WaitNone = 0, WaitSome = 1, WaitAll = 2 };

    explicit CTCPSocket(bool ownsHandle = true);
    ~CTCPSocket() override;

    void close() override;
    void shutdown(int how) override;

    // Byte count; 0 with error (0: nothing could move yet); -1: connection gone.
    virtual int write(WaitTypes wait, const void* data, int length, int& error);
    virtual int read(WaitTypes wait, void* buffer, int length, int& error);
    // Whether one thread may read while another writes (a plain socket: the
    // kernel keeps the two directions apart; a TLS session does not).
    virtual bool readsBesideWrites() const { return true; }
    // One line without its LF (and a trailing CR); -1 at end of stream or when
    // cancel was set. Stores at most bufferSize - 1 characters and a NUL.
    virtual int readLine(char* buffer, int bufferSize, int& error, const std::atomic<bool>* cancel = nullptr);
    // "msg:" framing: tag, 32-bit size, payload.
    virtual bool writeMsg(const void* data, int size, int& error);
    virtual bool writeMsg(const std::string& message, int& error);
    virtual int readMsg(char* buffer, int bufferSize, int& error);
    virtual bool readMsg(std::string& message, int maxMsgSize, int& error);
    // 1 TCP_NODELAY and 3 SO_KEEPALIVE (connected); 2 recorded (not connected).
    virtual void setSocketOption(int option, bool value);
    virtual void donateConnectedSocketHandle(int handle, const std::string& connectHost, uint16_t connectPort,
                                             const std::string& remoteHost, uint16_t remotePort);

    // Resolves host and tries its addresses within one budget of timeoutMs
    // (0: blocking attempts; 4294967295: start without waiting). cancel, set
    // by another thread, ends the attempt within 250 ms.
    bool connect(const std::string& host, uint16_t port, uint32_t timeoutMs, const std::atomic<bool>* cancel);
    bool connect(const std::string& host, uint16_t port, uint32_t timeoutMs);

    void _donateConnectedSocketHandle(int handle, const std::string& remoteHost, uint16_t remotePort);
    void adoptConnection(CTCPSocket& other);
    void setRemoteOverride(const std::string& host);

    bool isConnected() const { return connected; }
    std::string getLocalAddress() const;
    std::string getPeerAddress() const;
    uint16_t getPeerPort() const;
    std::string getConnectHostname() const;
    uint16_t getConnectPort() const;
    std::string getRemoteHostname() const;
    uint16_t getRemotePort() const;
    std::string getRemoteAddress() const;
    bool getRecordedOption2() const { return option2; }

    void logSocketEvent(const std::string& event);
    // The same line at level ERROR (read and write failures of subclasses).
    void logSocketEvent(const std::string& event, bool isError);

    // Port reported as the remote end after a tunnel; set by the tunnelling
    // code right after setRemoteOverride.
    uint16_t overridePort = 0;

protected:
    bool connectToAddresses(const std::string& host, uint16_t port, uint32_t timeoutMs,
                            const std::atomic<bool>* cancel);
    bool waitForConnect(uint32_t& remainingMs, const std::atomic<bool>* cancel);

    net::AddressList addresses;
    const addrinfo* currentAddress = nullptr;
    std::string connectHost;
    std::string localAddress;
    std::string peerAddress;
    std::string overrideHost;
    std::string overrideAddress;
    uint16_t connectPort = 0;
    uint16_t peerPort = 0;
    bool connected = false;
    bool option2 = false;
};

// The site's "IPV6" switch. The first two are computed once per process.
bool isIPv6EnabledForSite();
bool isIPv6DisabledForSite();
// Read anew on every call; an absent value counts as "1".
bool isIPv6Enabled();
// Forgets the cached site answer (for a process whose site values change
// after the first connect, such as a forked test child).
void resetIPv6SiteSwitch();
