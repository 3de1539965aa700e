// TLS sockets over an established TCP connection (OpenSSL 3). Apart from
// read, write, close, hasPendingData and the donation that starts the TLS
// session, they behave as ordinary TCP sockets.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "misc/Socket/src/Socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class ATCPSSLSocket : public CTCPSocket {
public:
    enum ProtocolBits : int32_t {
        kSSLv3 = 0x02,
        kTLSv1 = 0x04,
        kTLSv1_1 = 0x08,
        kTLSv1_2 = 0x10,
        kTLSv1_3 = 0x20,
    };
    // Default limit of the TLS handshake.
    static constexpr int kDefaultHandshakeTimeoutMs = 30000;

    ATCPSSLSocket(bool serverRole, bool closeOnDestroy, bool closeOnSetupFailure);
    ~ATCPSSLSocket() override;
    bool readsBesideWrites() const override { return false; }

    int write(WaitTypes wait, const void* data, int length, int& error) override = 0;
    int read(WaitTypes wait, void* buffer, int length, int& error) override = 0;

    virtual bool isVerified() const { return verified; }
    // -1 no handshake, 0 verified, 1 expired, 2 name or address mismatch,
    // 3 untrusted or self-signed chain, 4 any other failure.
    virtual int getVerifyResultClass() const = 0;

    // On by default: the handshake fails unless the peer verifies (chain
    // against the configured trust, and the host name or address). Turning
    // it off is logged; the handshake then completes and isVerified tells.
    virtual void setVerifyPeer(bool on);
    // On by default: the system's certificate bundle joins the trust.
    virtual void setUseSystemTrust(bool on);
    // Strict X.509 checks of the peer's chain.
    virtual void setVerifyStrict(bool on);
    bool getVerifyPeer() const { return verifyPeer; }
    bool getUseSystemTrust() const { return useSystemTrust; }
    bool getVerifyStrict() const { return verifyStrict; }

    // For a connection that the client role takes over after accepting it:
    // the peer must chain to one of these certificates alone (a pinned leaf
    // or intermediate is enough) and carry expectedName, whatever address it
    // came from. The system bundle is not used.
    void usePinnedTrust(const std::list<std::string>& certificates, const std::string& expectedName);

    // Before the TLS set-up; replaces the key of a known identity.
    void setPSK(const std::string& identity, const std::string& key);
    // 0 or below: no limit.
    void setHandshakeTimeout(int ms) { handshakeTimeoutMs = ms; }

    bool isServerRole() const { return serverRole; }

    // Allowed versions, one bit each (ProtocolBits).
    int32_t protocols = kTLSv1_1 | kTLSv1_2 | kTLSv1_3;
    // DER certificates trusted besides the files and the system bundle.
    std::list<std::string> trustedCertificates;
    std::map<std::string, std::string> preSharedKeys;

protected:
    bool verified = false;
    bool verifyPeer = true;
    bool useSystemTrust = true;
    bool verifyStrict = false;
    bool serverRole;
    bool closeOnSetupFailure;
    bool pinnedTrust = false;
    std::string pinnedName;
    int handshakeTimeoutMs = kDefaultHandshakeTimeoutMs;
};

class COpenSSLSocket : public ATCPSSLSocket {
public:
    COpenSSLSocket(bool serverRole, bool closeOnDestroy, bool closeOnSetupFailure);
    ~COpenSSLSocket() override;

    void close() override;
    bool hasPendingData() override;
    int write(WaitTypes wait, const void* data, int length, int& error) override;
    int read(WaitTypes wait, void* buffer, int length, int& error) override;
    // Takes the connected handle and runs the TLS set-up and handshake;
    // throws on any failure.
    void donateConnectedSocketHandle(int handle, const std::string& connectHost, uint16_t connectPort,
                                     const std::string& remoteHost, uint16_t remotePort) override;
    int getVerifyResultClass() const override;

    int32_t getVerifyResult() const { return verifyResult; }
    SSL* getSSL() const { return ssl; }

    // An OpenSSL cipher list; empty keeps the library's default.
    std::string cipherList;
    bool serverCipherPreference = false;
    std::string certificateFile;
    // 2: DER; anything else: PEM.
    int32_t certificateFileType = 1;
    std::string privateKeyFile;
    std::string chainFile;
    std::string trustedCertificatesDirectory;
    std::string trustedCertificatesFile;

private:
    void initialize(const std::string& hostname);
    void handshake();
    int verify();
    [[noreturn]] void failSetup(const std::string& detail) const;
    void freeHandles();

    static unsigned int pskServerCallback(SSL* ssl, const char* identity, unsigned char* key, unsigned int maxKey);
    static unsigned int pskClientCallback(SSL* ssl, const char* hint, char* identity, unsigned int maxIdentity,
                                          unsigned char* key, unsigned int maxKey);
    unsigned int copyKey(const char* identity, unsigned char* key, unsigned int maxKey);

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int32_t verifyResult = -1;
    bool pskUsed = false;
};

class CTCPSSLClientSocket : public COpenSSLSocket {
public:
    // Trust and verification options come from the site values "CACERT",
    // "VERIFY_STRICT" and "VERIFY_INTERNAL".
    CTCPSSLClientSocket(bool closeOnDestroy = true, bool closeOnSetupFailure = true);
};
