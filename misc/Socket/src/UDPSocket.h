// Socket pairs (two connected local stream sockets) and UDP sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "misc/Socket/src/Socket.h"

class CTCPSocketPair {
public:
    class SocketPairSocket : public CTCPSocket {
    public:
        SocketPairSocket() : CTCPSocket(true) {}
    };

    // Both ends are null when the pair could not be made.
    CTCPSocketPair();
    virtual ~CTCPSocketPair();

    SocketPairSocket* first() const { return first_.get(); }
    SocketPairSocket* second() const { return second_.get(); }

protected:
    std::unique_ptr<SocketPairSocket> first_;
    std::unique_ptr<SocketPairSocket> second_;
};

// Send flags of writeUDP and sendUDP.
enum UDPSendFlags : int {
    kUDPBlocking = 1,   // the send may block
    kUDPBroadcast = 2,  // SO_BROADCAST on IPv4 sockets
    kUDPMore = 4,       // MSG_MORE
};

class CUDPSocket : public ASocket {
public:
    // Empty bindAddress: the IPv4 any-address.
    CUDPSocket(uint16_t port, const std::string& bindAddress, bool ownsHandle = true);
    ~CUDPSocket() override;

    void close() override;

    // 0 when nothing is waiting (non-blocking) or for an empty datagram.
    virtual int readUDP(void* buffer, int size, std::string& host, uint16_t& port, bool blocking, bool peek);
    // Empty host: the bound address; port 0: the bound port.
    virtual int writeUDP(const std::string& host, uint16_t port, const void* data, int length, int flags);

    int getFamily() const { return family; }
    uint16_t getPort() const { return port; }
    const IPNumber& getBindAddress() const { return bindAddress; }

private:
    int family = AF_INET;
    IPNumber bindAddress;
    uint16_t port = 0;
    bool throwOnError = true;
};

// Resolves host and sends one datagram through a descriptor of its own.
int sendUDP(const std::string& host, uint16_t port, const void* data, int length, int flags, bool throwOnError);
// The send step: address (with its length) gets port written in unless 0.
int sendUDP(int handle, sockaddr* address, socklen_t addressLength, uint16_t port, const void* data, int length,
            int flags, bool throwOnError);
