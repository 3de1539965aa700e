/*
 * Runs TLS over a connected TCP socket with OpenSSL, for the client and the server end. A donated
 * descriptor passes through a fixed order: initialize builds a fresh context and session from the
 * configured fields, the descriptor is attached, and handshake negotiates and then asks verify to
 * judge the peer. Trust, protocol and cipher settings are read in initialize, so changing them
 * later does not affect a session that exists. The key callbacks find their object through a
 * pointer stored in the session. read and write then use that session, switching the descriptor
 * between blocking and non-blocking to suit the wait type.
 */
#include "misc/Socket/src/tls/COpenSSLSocket.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "logging/blog.h"
#include "misc/Socket/src/NetAddress.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/file_functions.h"

// safeclib last: its macros must not reach the headers above.
extern "C" {
#include <safe_str_lib.h>
}

// The counter is static in the scope that expands the macro, so each traced function has its own.
// The trace object lives until that scope ends, and its fixed name allows one use per scope.
#define TLS_TRACE(name)              \
    static int tlsTraceCounter_ = 0; \
    BlogTrace tlsTrace_(&tlsTraceCounter_, name, BC_SOCK, BL_DBG2)

namespace {

// The _n form cuts the text to the buffer and always terminates it. Code 0, which an empty error
// queue gives, still yields a text, so the result is not a sign that an error was queued.
std::string errorString(unsigned long code)
{
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// Maps the protocol number reported by SSL_version to log text; 0x0303, for instance, gives
// "TLSv1.2". Values without a case end as "unknown".
const char* protocolText(int version)
{
    switch (version) {
    case 0x0002: return "SSLv2";
    case 0x0100: return "DTLSv1-bad";
    case 0x0300: return "SSLv3";
    case 0x0301: return "TLSv1";
    case 0x0302: return "TLSv1.1";
    case 0x0303: return "TLSv1.2";
    case 0x0304: return "TLSv1.3";
    case 0xFEFF: return "DTLSv1";
    default: return "unknown";
    }
}

const char* sslErrorName(int code)
{
    switch (code) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "SSL_ERROR_WANT_ACCEPT";
    default: return "SSL_ERROR_UNKNOWN";
    }
}

// 1 ready, 0 time-out (ms < 0: no limit).
int pollHandle(int fd, short events, int ms)
{
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int r;
    // A signal restarts the wait with the full ms, not with what was left of it. Callers that keep
    // a deadline work out the remaining time before each call.
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    // Error and hang-up events count as ready too, so the next SSL call meets the failure itself.
    // A poll that fails for a reason other than EINTR is reported like a time-out.
    return r > 0 ? 1 : 0;
}

// Decides in initialize whether a peer is matched as an IP address or as a DNS name. Kinds other
// than the two address forms are treated as names.
bool isAddressText(const std::string& text)
{
    IPNumber number;
    const IPTextKind kind = parseIPNumber(text, number);
    return kind == kIPTextIPv4 || kind == kIPTextIPv6;
}

}  // namespace

// ---- ATCPSSLSocket ---------------------------------------------------------------

ATCPSSLSocket::ATCPSSLSocket(bool server, bool closeOnDestroy, bool closeOnFailure)
    : CTCPSocket(closeOnDestroy), serverRole(server), closeOnSetupFailure(closeOnFailure)
{
}

ATCPSSLSocket::~ATCPSSLSocket()
{
    // COpenSSLSocket clears ownsHandle once its own close has succeeded, so for that class this is
    // a second attempt after a close that threw. The base version is named because a virtual call
    // made here could not reach a derived class any more. An exception leaving a destructor would
    // end the program.
    if (ownsHandle) {
        try {
            CTCPSocket::close();
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_SOCK, BL_WARNING, "~ATCPSSLSocket%s -- ignoring exception -- %s\n", label.c_str(),
                        e.what());
        }
    }
    ownsHandle = false;
}

void ATCPSSLSocket::setVerifyPeer(bool on)
{
    // Warns only on the change from on to off. The flag is read twice, in initialize for the
    // OpenSSL mode and in handshake for the final refusal, so set it before a handle is donated.
    if (!on && verifyPeer)
        BLOG_PRINTF(BC_SOCK, BL_WARNING, "%sSSL: peer verification turned off by the caller\n", label.c_str());
    verifyPeer = on;
}

void ATCPSSLSocket::setUseSystemTrust(bool on)
{
    useSystemTrust = on;
}

void ATCPSSLSocket::setVerifyStrict(bool on)
{
    verifyStrict = on;
}

void ATCPSSLSocket::usePinnedTrust(const std::list<std::string>& certificates, const std::string& expectedName)
{
    // Replaces the earlier list, including one a constructor filled in. Each string must hold one
    // DER certificate, since initialize parses it with d2i_X509. Certificates from a configured
    // trust file or directory are still added to the pinned ones, and a later
    // setUseSystemTrust(true) would bring the system bundle back for a client.
    trustedCertificates = certificates;
    pinnedName = expectedName;
    pinnedTrust = true;
    useSystemTrust = false;
}

void ATCPSSLSocket::setPSK(const std::string& identity, const std::string& key)
{
    // The same identity again overwrites its key. A server may hold many identities, but a client
    // must have exactly one, because pskClientCallback offers none when the map has two or more.
    preSharedKeys[identity] = key;
}

// ---- COpenSSLSocket --------------------------------------------------------------

COpenSSLSocket::COpenSSLSocket(bool server, bool closeOnDestroy, bool closeOnFailure)
    : ATCPSSLSocket(server, closeOnDestroy, closeOnFailure)
{
    TLS_TRACE("COpenSSLSocket");
}

COpenSSLSocket::~COpenSSLSocket()
{
    TLS_TRACE("~COpenSSLSocket");
    try {
        // Closing comes before freeHandles because close still needs the session to send the TLS
        // goodbye. A handle that is not owned stays open: only the session and context are
        // released.
        if (ownsHandle) {
            close();
            ownsHandle = false;
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "%s -- ignoring exception -- %s\n", "~COpenSSLSocket", e.what());
    }
    freeHandles();
}

void COpenSSLSocket::freeHandles()
{
    // Both pointers are reset so that the function can run repeatedly: initialize calls it before
    // building a new session, and the destructor calls it at the end, possibly with nothing
    // allocated.
    if (ssl != nullptr)
        SSL_free(ssl);
    ssl = nullptr;
    if (ctx != nullptr)
        SSL_CTX_free(ctx);
    ctx = nullptr;
}

void COpenSSLSocket::failSetup(const std::string& detail) const
{
    // Takes the newest queued error for the message, then empties the queue so that old entries
    // cannot distort a later SSL_get_error. It always throws, which is why callers have no return
    // after it. A half-built context stays in ctx until the next initialize or the destructor
    // frees it.
    const std::string text = errorString(ERR_peek_last_error());
    ERR_clear_error();
    throw std::runtime_error("initialize" + label + " -- " + detail + text);
}

bool COpenSSLSocket::hasPendingData()
{
    // Counts bytes already decrypted inside the session. poll on the descriptor does not see them,
    // so a caller that waits on the descriptor alone could sleep while data is ready.
    return ssl != nullptr && SSL_pending(ssl) > 0;
}

void COpenSSLSocket::close()
{
    TLS_TRACE("close");
    // The mutex is recursive, so a thread that already holds it can still call close.
    std::lock_guard<std::recursive_mutex> lock(stateLock);
    if (isConnected() && ssl != nullptr && getHandle(false) >= 0) {
        // Non-blocking, so that a full send buffer cannot stall the close. SSL_shutdown is called
        // once: it tries to send the close notification and does not wait for the peer's answer.
        blockSocket(false);
        // OpenSSL treats a shutdown in the middle of a handshake as an error, so an unfinished
        // session goes straight to closing the TCP socket.
        if (!SSL_in_init(ssl))
            SSL_shutdown(ssl);
        ERR_clear_error();
    }
    CTCPSocket::close();
}

void COpenSSLSocket::donateConnectedSocketHandle(int h, const std::string& host, uint16_t port,
                                                 const std::string& remoteHost, uint16_t remotePort)
{
    TLS_TRACE("donateConnectedSocketHandle");
    // This runs outside the try block, so closeOnSetupFailure covers only the TLS steps below. An
    // exception from the base class passes straight to the caller.
    CTCPSocket::donateConnectedSocketHandle(h, host, port, remoteHost, remotePort);
    try {
        blockSocket(true);
        const std::string hostname = getRemoteHostname();
        initialize(hostname);
        // Must stand between the two calls: initialize creates the session that receives the
        // descriptor, and handshake needs it for its first byte.
        SSL_set_fd(ssl, getHandle(true));
        handshake();
    } catch (...) {
        if (closeOnSetupFailure) {
            try {
                close();
            } catch (const std::exception& e) {
                BLOG_PRINTF(BC_SOCK, BL_ERROR, "%s -- ignoring exception -- %s\n", "donateConnectedSocketHandle",
                            e.what());
            }
        }
        // Rethrows the setup error. An exception from close has been handled by its own inner
        // block by now and does not replace it.
        throw;
    }
}

void COpenSSLSocket::initialize(const std::string& hostname)
{
    TLS_TRACE("initialize");
    // Lets one object be set up again: the former session goes first and the results return to
    // their start values. A verifyResult of -1 means that no check has taken place yet. Context
    // settings must be complete before SSL_new further down, because the session takes them over
    // at that moment.
    freeHandles();
    verified = false;
    verifyResult = -1;
    pskUsed = false;
    ERR_clear_error();

    ctx = SSL_CTX_new(serverRole ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr)
        failSetup("error creating context -- ");
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    // SSL_OP_ALL includes this option, so it can only be cleared after the line above.
    SSL_CTX_clear_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    // Nothing older than TLS 1.2, whatever the system configuration or a
    // cipher list's security level would allow.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        failSetup("error setting the lowest protocol version -- ");

    static const struct {
        int32_t bit;
        const char* line;
        uint64_t option;
    } versions[] = {
        {kSSLv3, "SSL: Disabling SSLv3\n", SSL_OP_NO_SSLv3},
        {kTLSv1, "SSL: Disabling TLSv1\n", SSL_OP_NO_TLSv1},
        {kTLSv1_1, "SSL: Disabling TLSv1.1\n", SSL_OP_NO_TLSv1_1},
        {kTLSv1_2, "SSL: Disabling TLSv1.2\n", SSL_OP_NO_TLSv1_2},
        {kTLSv1_3, "SSL: Disabling TLSv1.3\n", SSL_OP_NO_TLSv1_3},
    };
    // The mask can only narrow the choice. If protocols holds just kTLSv1_3, the other four are
    // disabled and TLS 1.3 remains. Setting kTLSv1 does not bring TLS 1.0 back, since the minimum
    // version still applies, and a mask with neither 1.2 nor 1.3 leaves nothing to negotiate.
    for (const auto& v : versions) {
        if ((protocols & v.bit) == 0) {
            BLOG_PRINTF(BC_SOCK, BL_INFO, "%s", v.line);
            SSL_CTX_set_options(ctx, v.option);
        }
    }
    // With compression, the length of the encrypted data can reveal secrets mixed with text that
    // someone else chooses.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);

    // The client always checks the server. The server asks for a client
    // certificate (and checks one that is sent) unless the link rests on a
    // pre-shared key; a client that sends none is not refused.
    int mode = SSL_VERIFY_NONE;
    if (verifyPeer && (!serverRole || preSharedKeys.empty()))
        mode = SSL_VERIFY_PEER;
    // With no callback OpenSSL's own verdict stands: under SSL_VERIFY_PEER a bad chain already
    // ends the handshake inside SSL_connect or SSL_accept.
    SSL_CTX_set_verify(ctx, mode, nullptr);

    if (serverRole) {
        if (!certificateFile.empty()) {
            // Only the value 2 selects DER; any other value is read as PEM. The private key is
            // read as PEM in either case.
            const int type = certificateFileType == 2 ? SSL_FILETYPE_ASN1 : SSL_FILETYPE_PEM;
            if (SSL_CTX_use_certificate_file(ctx, certificateFile.c_str(), type) != 1)
                failSetup("error setting public key -- ");
        }
        if (!privateKeyFile.empty()) {
            if (SSL_CTX_use_PrivateKey_file(ctx, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
                failSetup("error setting private key -- ");
        }
        // Runs if either file is set, so configuring a certificate without its key, or a key
        // without its certificate, fails here and not at the first connection.
        if (!certificateFile.empty() || !privateKeyFile.empty()) {
            if (SSL_CTX_check_private_key(ctx) == 0)
                failSetup("error mismatched public/private pair -- ");
        }
        if (!chainFile.empty()) {
            // OpenSSL takes the first certificate in this file as the server's own and the rest as
            // its chain, so the file has to begin with the server certificate.
            if (SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()) == 0)
                failSetup("error setting intermediates -- ");
        }
    } else if (useSystemTrust) {
        static const char* const bundles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                              "/etc/ssl/certs/ca-bundle.trust.crt"};
        // Only the first bundle that exists is used. One that cannot be loaded does not stop the
        // setup: the store then simply has fewer roots, and chains that need them fail
        // verification.
        for (const char* bundle : bundles) {
            if (pathExists(bundle, true)) {
                SSL_CTX_load_verify_locations(ctx, bundle, nullptr);
                break;
            }
        }
        // Drops what a failed bundle load left in the queue, so that a later failSetup does not
        // report it as its own cause.
        ERR_clear_error();
    }

    // Applies to both roles and adds to the trust loaded so far. OpenSSL accepts a null for the
    // file or for the directory but not for both, hence the outer test.
    if (!trustedCertificatesFile.empty() || !trustedCertificatesDirectory.empty()) {
        if (SSL_CTX_load_verify_locations(ctx,
                                          trustedCertificatesFile.empty() ? nullptr : trustedCertificatesFile.c_str(),
                                          trustedCertificatesDirectory.empty()
                                              ? nullptr
                                              : trustedCertificatesDirectory.c_str()) == 0)
            failSetup("error adding trusted certificates file -- ");
    }

    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const std::string& der : trustedCertificates) {
        // d2i_X509 advances the pointer it is given, so it gets a local copy. The store belongs to
        // the context and takes its own reference to the certificate, so the local one is released
        // on success and on failure alike.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert == nullptr)
            failSetup("error adding trusted certificate --  ");
        if (X509_STORE_add_cert(store, cert) != 1) {
            X509_free(cert);
            failSetup("error adding trusted certificate --  ");
        }
        X509_free(cert);
    }

    // This list governs TLS 1.2 and older. TLS 1.3 suites are configured separately in OpenSSL, so
    // cipherList does not restrict them.
    if (!cipherList.empty() && SSL_CTX_set_cipher_list(ctx, cipherList.c_str()) == 0)
        failSetup("error setting cipher list -- ");
    if (serverCipherPreference && SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE) == 0)
        failSetup("error setting cipher server preference -- ");

    ssl = SSL_new(ctx);
    if (ssl == nullptr)
        failSetup("error allocating SSL handle --  ");
    // Slot 0 is where both key callbacks look up their object, and they cast the pointer back to
    // this same class. The object must therefore stay at its address while the session lives.
    SSL_set_ex_data(ssl, 0, this);

    // The callbacks run during the handshake and read preSharedKeys at that time. With an empty
    // map none is installed, and the session depends on certificates.
    if (!preSharedKeys.empty()) {
        if (serverRole) {
            if (blogEnabled(BC_SOCK, BL_DBG1))
                blogpp_ostream(BC_SOCK, BL_DBG1) << label << "OpenSSL: setting psk callback for server";
            SSL_set_psk_server_callback(ssl, &COpenSSLSocket::pskServerCallback);
        } else {
            if (blogEnabled(BC_SOCK, BL_DBG1))
                blogpp_ostream(BC_SOCK, BL_DBG1) << label << "OpenSSL: setting psk callback for client";
            SSL_set_psk_client_callback(ssl, &COpenSSLSocket::pskClientCallback);
        }
    }

    // Lets SSL_write return after part of the data, which is why the blocking write loops over the
    // rest.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    // After a write that sent nothing, the caller may retry from a buffer at another address, but
    // the contents must be the same.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Keeps a blocking read going when a record carried only protocol data and no application
    // bytes.
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);

    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    unsigned long flags = 0;
    if (verifyStrict)
        flags |= X509_V_FLAG_X509_STRICT;
    // Lets a chain end at any certificate in the trust store, not only at a self-signed root.
    // Without it a pinned certificate issued by some other authority would not be enough.
    if (pinnedTrust)
        flags |= X509_V_FLAG_PARTIAL_CHAIN;
    if (flags != 0)
        X509_VERIFY_PARAM_set_flags(param, flags);

    // The name checks below are for the client; a server matches no name against a client
    // certificate.
    if (serverRole)
        return;
    // A pinned peer is named by the pin, not by the address it came from.
    // Without any name the peer's address is checked, so a verified
    // connection always matched something. That holds with shared keys too:
    // a peer that ignores the key must show a certificate that matches (a
    // session on the key has no certificate to check).
    std::string checkName = pinnedTrust ? pinnedName : hostname;
    // Example: pinned trust with an empty pinnedName ignores hostname, so checkName becomes the
    // peer's address and the IP branch below is taken. With verifyPeer off the name stays empty,
    // and neither SNI nor a name check is set.
    if (checkName.empty() && verifyPeer)
        checkName = getPeerAddress();
    if (checkName.empty())
        return;
    // SNI carries DNS names only, so addresses are skipped. A failure is logged and not fatal,
    // because the server may present the right certificate without the hint.
    if (!isAddressText(checkName) && SSL_set_tlsext_host_name(ssl, checkName.c_str()) != 1) {
        if (blogEnabled(BC_SOCK, BL_ERROR))
            blogpp_ostream(BC_SOCK, BL_ERROR) << label << "Unable to set SNI for hostname -- " << checkName;
        ERR_clear_error();
    }
    // A wildcard must fill its whole label: "*" can match, "w*" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Addresses are compared with the certificate's IP entries and names with its DNS names, so
    // each needs its own call. OpenSSL makes the comparison while it verifies the chain, so this
    // has to be set before the handshake; a mismatch later shows as class 2 in
    // getVerifyResultClass.
    if (isAddressText(checkName)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, checkName.c_str()) != 1)
            failSetup("error setting ip for hostname validation -- ");
    } else if (SSL_set1_host(ssl, checkName.c_str()) == 0) {
        failSetup("error setting hostname for hostname validation -- ");
    }
}

void COpenSSLSocket::handshake()
{
    TLS_TRACE("handshake");
    ERR_clear_error();
    // Non-blocking under a time limit, so a silent peer cannot hold the
    // thread; the handle goes back to blocking afterwards.
    blockSocket(false);
    const int64_t start = clocks::monotonicMs();
    int ret;
    bool timedOut = false;
    for (;;) {
        ret = serverRole ? SSL_accept(ssl) : SSL_connect(ssl);
        if (ret == 1)
            break;
        const int code = SSL_get_error(ssl, ret);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
            break;
        // -1 makes poll wait without limit and stays in force when handshakeTimeoutMs is zero or
        // negative. Otherwise the time left is computed anew each round: with a limit of 5000 ms
        // and 1200 ms gone, poll waits at most 3800 ms.
        int left = -1;
        if (handshakeTimeoutMs > 0) {
            const int64_t remaining = handshakeTimeoutMs - (clocks::monotonicMs() - start);
            if (remaining <= 0) {
                timedOut = true;
                break;
            }
            left = static_cast<int>(remaining);
        }
        // Either side may need to read or write at any stage, so the direction follows the SSL
        // error and not the role. The result is not used: after a time-out the loop tries once
        // more, then finds no time remaining and stops.
        pollHandle(getHandle(true), code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left);
    }
    blockSocket(true);

    if (ret != 1) {
        const long vr = SSL_get_verify_result(ssl);
        std::string text = "handshake" + label + " -- error initiating SSL connection --";
        if (timedOut) {
            text += " timed out after " + std::to_string(handshakeTimeoutMs) + " ms";
        } else {
            text += sslErrorName(SSL_get_error(ssl, ret));
            if (SSL_get_error(ssl, ret) == SSL_ERROR_SYSCALL && ret == 0)
                text += "[EOF]";
            text += "::" + errorString(ERR_get_error());
        }
        // A refused certificate stays visible through getVerifyResultClass.
        // Without one the library's result is its initial "ok", which would
        // read as a verified peer: it is left out of the text.
        if (vr != X509_V_OK) {
            text += " -- verifyResult:" + std::to_string(vr) + "::" + X509_verify_cert_error_string(vr);
            verifyResult = static_cast<int32_t>(vr);
            verified = false;
        }
        ERR_clear_error();
        throw std::runtime_error(text);
    }

    // A second gate after OpenSSL's own. It records the result even with verifyPeer off: a
    // self-signed server certificate then leaves verified false and class 3, yet the connection
    // stands. With verifyPeer on, any non-zero result throws.
    const int r = verify();
    verifyResult = r;
    verified = r == 0;
    if (!verified) {
        if (blogEnabled(BC_SOCK, BL_WARNING))
            blogpp_ostream(BC_SOCK, BL_WARNING) << label << "SSL: Connection not verified. Result was " << r;
        if (verifyPeer) {
            ERR_clear_error();
            throw std::runtime_error("handshake" + label + " -- peer not verified -- verifyResult:" +
                                     std::to_string(r) + "::" + X509_verify_cert_error_string(r));
        }
    }
    // Only a handshake that stands tells what it negotiated.
    if (blogEnabled(BC_SOCK, BL_INFO)) {
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
        blogpp_ostream(BC_SOCK, BL_INFO) << label << "OpenSSL negotiated cipher -- "
                                         << (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "(NONE)");
        blogpp_ostream(BC_SOCK, BL_INFO) << label << "OpenSSL negotiated method -- " << protocolText(SSL_version(ssl));
    }
    ERR_clear_error();
}

int COpenSSLSocket::verify()
{
    TLS_TRACE("verify");
    if (ssl == nullptr)
        return X509_V_ERR_APPLICATION_VERIFICATION;
    // This getter hands out a counted reference, so it is released below; X509_free accepts null.
    // The missing certificate needs its own test because SSL_get_verify_result reports X509_V_OK
    // when the peer sent none.
    X509* peer = SSL_get1_peer_certificate(ssl);
    const long result = SSL_get_verify_result(ssl);
    int r;
    // A client may send no certificate: the protocol above authenticates
    // it. A client certificate that is sent is checked all the same.
    if (peer == nullptr)
        r = pskUsed || serverRole ? 0 : X509_V_ERR_APPLICATION_VERIFICATION;
    else
        r = static_cast<int>(result);
    X509_free(peer);
    return r;
}

int COpenSSLSocket::getVerifyResultClass() const
{
    // Reduces OpenSSL's codes to a few classes: -1 no result recorded, 0 accepted, 1 expired, 2
    // wrong name or address, 3 issuer not trusted, 4 anything else. A certificate that is not
    // valid yet, for example, falls into 4. A handshake that broke off before a certificate was
    // refused stays at -1.
    switch (verifyResult) {
    case -1: return -1;
    case 0: return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED: return 1;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return 2;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return 3;
    default: return 4;
    }
}

// ---- pre-shared keys -------------------------------------------------------------

unsigned int COpenSSLSocket::copyKey(const char* identity, unsigned char* key, unsigned int maxKey)
{
    // Shared by both callbacks. A return of 0 tells OpenSSL that there is no key for this
    // identity.
    const auto it = preSharedKeys.find(identity);
    if (it == preSharedKeys.end()) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "OpenSSL: failed to find pskey with identity [%s]\n", identity);
        return 0;
    }
    const std::string& value = it->second;
    if (value.size() > maxKey)
        BLOG_PRINTF(BC_SOCK, BL_WARNING,
                    "OpenSSL: pskey with identity [%s] was longer than the max length (%u > %u).  Continuing anyway.\n",
                    identity, static_cast<unsigned>(value.size()), maxKey);
    // Keeps the copy inside OpenSSL's buffer: a key of 80 bytes with a maxKey of 64 gives n = 64.
    // The key is handled as raw bytes with a length, so zero bytes in it are kept.
    const unsigned int n = value.size() < maxKey ? static_cast<unsigned int>(value.size()) : maxKey;
    std::memcpy(key, value.data(), n);
    // verify relies on this flag to accept, on a client, a peer that shows no certificate, so an
    // empty key must not raise it.
    if (n > 0)
        pskUsed = true;
    return n;
}

unsigned int COpenSSLSocket::pskServerCallback(SSL* handle, const char* identity, unsigned char* key,
                                               unsigned int maxKey)
{
    BLOG_PRINTF(BC_SOCK, BL_DBG1, "OpenSSL: psk callback called\n");
    // OpenSSL calls a plain static function and passes only the session, so the object comes from
    // the slot that initialize filled.
    auto* that = static_cast<COpenSSLSocket*>(SSL_get_ex_data(handle, 0));
    if (that == nullptr) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "null that\n");
        return 0;
    }
    if (identity == nullptr) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "null identity\n");
        return 0;
    }
    return that->copyKey(identity, key, maxKey);
}

unsigned int COpenSSLSocket::pskClientCallback(SSL* handle, const char* hint, char* identity,
                                               unsigned int maxIdentity, unsigned char* key, unsigned int maxKey)
{
    (void)hint;
    BLOG_PRINTF(BC_SOCK, BL_DBG1, "OpenSSL: psk client callback called\n");
    auto* that = static_cast<COpenSSLSocket*>(SSL_get_ex_data(handle, 0));
    if (that == nullptr) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "null that\n");
        return 0;
    }
    // The callback has no means of choosing between identities, so it goes on only when there is
    // exactly one. The server's hint is not used.
    if (that->preSharedKeys.size() != 1) {
        BLOG_PRINTF(BC_SOCK, BL_WARNING,
                    "OpenSSL: pskey client authentication requested, but we're expecting that only one psk was "
                    "previous added -- %d were added\n",
                    static_cast<int>(that->preSharedKeys.size()));
        return 0;
    }
    // Leaves room for at least one character and the terminator, and keeps the maxIdentity - 1
    // below from wrapping around at zero.
    if (identity == nullptr || maxIdentity < 2)
        return 0;
    const std::string& id = that->preSharedKeys.begin()->first;
    // One byte is kept for the terminator: with a maxIdentity of 128, an identity of 10 characters
    // is copied whole and one of 200 is cut to 127.
    const size_t copyLength = id.size() < maxIdentity - 1 ? id.size() : maxIdentity - 1;
    strncpy_s(identity, maxIdentity, id.c_str(), copyLength);
    identity[maxIdentity - 1] = '\0';
    // Looks the key up under the copied identity, so one that had to be shortened finds no entry
    // and the callback returns 0.
    return that->copyKey(identity, key, maxKey);
}

// ---- read and write --------------------------------------------------------------

int COpenSSLSocket::write(WaitTypes wait, const void* data, int length, int& error)
{
    if (length < 0)
        fail("write", "length is negative: " + std::to_string(length));
    if (!isConnected())
        fail("write", "not connected");
    if (data == nullptr)
        return 0;
    error = 0;
    if (length == 0)
        return 0;
    if (ssl == nullptr)
        fail("write", "no TLS session");
    const auto* bytes = static_cast<const char*>(data);

    // A return of 0 with error 0 means that nothing was accepted for now; call again later with
    // the same data.
    if (wait == WaitNone) {
        if (isBlocking())
            blockSocket(false);
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so an old entry could make a
            // harmless "try again" look like a protocol error.
            ERR_clear_error();
            const int r = SSL_write(ssl, bytes, length);
            if (r > 0) {
                bytesSent += static_cast<uint64_t>(r);
                return r;
            }
            const int code = SSL_get_error(ssl, r);
            // errno is saved at once, since the cleanup and logging calls below may change it.
            const int e = errno;
            ERR_clear_error();
            switch (code) {
            // TLS may have to read protocol messages before it can write. This waits up to 10
            // seconds, so even a WaitNone call can block that long.
            case SSL_ERROR_WANT_READ:
                if (pollHandle(getHandle(true), POLLIN, 10000) == 1)
                    continue;
                BLOG_PRINTF(BC_SOCK, BL_ERROR, "OpenSSL: failed wait for additional reads from SSL, closing\n");
                return -1;
            case SSL_ERROR_WANT_WRITE:
                return 0;
            case SSL_ERROR_SYSCALL:
                if (r == 0) {
                    error = e;
                    BLOG_PRINTF(BC_SOCK, BL_ERROR, "OpenSSL: unexpected EOF on non-blocking write errno: %d\n", e);
                    shutdown(2);
                    return -1;
                }
                if (e == EPIPE) {
                    BLOG_PRINTF(BC_SOCK, BL_ERROR, "OpenSSL: EPIPE encountered on non-blocking write\n");
                    shutdown(2);
                    return -1;
                }
                if (e == EAGAIN)
                    return 0;
                // Other system errors return 0 with error set, so a caller must look at error
                // before taking 0 as "try again".
                BLOG_PRINTF(BC_SOCK, BL_ERROR, "OpenSSL: error encountered on non-blocking write: %d\n", e);
                shutdown(2);
                error = e;
                return 0;
            case SSL_ERROR_ZERO_RETURN:
                return -1;
            case SSL_ERROR_SSL:
                logSocketEvent("write" + label + " -- SSL protocol error -- " + errorString(ERR_peek_last_error()),
                               true);
                shutdown(2);
                error = EINVAL;
                return -1;
            default:
                logSocketEvent("write" + label + " -- unhandled error value: " + std::to_string(code), true);
                error = EINVAL;
                return -1;
            }
        }
    }
    if (wait != WaitSome && wait != WaitAll)
        fail("write", "unimplemented waitType");

    if (!isBlocking())
        blockSocket(true);
    int done = 0;
    // WaitAll repeats until everything is sent: for 40000 bytes, SSL_write might return 16384,
    // 16384 and 7232. WaitSome stops after the first success.
    while ((wait == WaitAll && done < length) || (wait == WaitSome && done < 1)) {
        ERR_clear_error();
        const int r = SSL_write(ssl, bytes + done, length - done);
        if (r > 0) {
            bytesSent += static_cast<uint64_t>(r);
            done += r;
            continue;
        }
        const int code = SSL_get_error(ssl, r);
        const int e = errno;
        const std::string detail = errorString(ERR_peek_last_error());
        ERR_clear_error();
        switch (code) {
        case SSL_ERROR_SYSCALL:
            error = e;
            BLOG_PRINTF(BC_SOCK, BL_ERROR, "OpenSSL: unexpected EOF on blocking write errno: %d\n", e);
            shutdown(2);
            if (r == 0)
                return -1;
            // A broken pipe after some progress reports the bytes already written, with the cause
            // in error.
            if (e == EPIPE)
                return done > 0 ? done : -1;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            return -1;
        case SSL_ERROR_SSL:
            logSocketEvent("write" + label + " -- SSL protocol error -- " + detail, true);
            shutdown(2);
            error = EINVAL;
            return -1;
        default:
            logSocketEvent("write" + label + " -- unhandled error value: " + std::to_string(code), true);
            error = EINVAL;
            return -1;
        }
    }
    return done;
}

int COpenSSLSocket::read(WaitTypes wait, void* buffer, int length, int& error)
{
    if (!isConnected())
        fail("read", "not connected");
    error = 0;
    if (length < 1 || buffer == nullptr)
        return 0;
    if (ssl == nullptr)
        fail("read", "no TLS session");
    auto* bytes = static_cast<char*>(buffer);

    if (wait == WaitNone) {
        if (isBlocking())
            blockSocket(false);
        for (;;) {
            ERR_clear_error();
            const int r = SSL_read(ssl, bytes, length);
            if (r > 0) {
                bytesReceived += static_cast<uint64_t>(r);
                return r;
            }
            const int code = SSL_get_error(ssl, r);
            const int e = errno;
            const std::string detail = code == SSL_ERROR_SSL ? errorString(ERR_peek_last_error()) : std::string();
            ERR_clear_error();
            switch (code) {
            case SSL_ERROR_WANT_READ:
                return 0;
            // The mirror of the case in write: TLS must send something before it can read on, so
            // this too can wait up to 10 seconds.
            case SSL_ERROR_WANT_WRITE:
                if (pollHandle(getHandle(true), POLLOUT, 10000) == 1)
                    continue;
                BLOG_PRINTF(BC_SOCK, BL_ERROR, "OpenSSL: failed wait for additional writes to SSL\n");
                return -1;
            case SSL_ERROR_SYSCALL:
                // EAGAIN only means that no data is there yet, so the socket stays open. Any other
                // system failure shuts it down.
                if (r == -1 && e == EAGAIN)
                    return 0;
                if (r == -1)
                    error = e;
                shutdown(2);
                return -1;
            // The peer ended the TLS stream in an orderly way: the result is -1 while error stays
            // 0.
            case SSL_ERROR_ZERO_RETURN:
                return -1;
            case SSL_ERROR_SSL:
                logSocketEvent("read" + label + " -- SSL protocol error -- " + detail, true);
                shutdown(2);
                error = EINVAL;
                return -1;
            default:
                logSocketEvent("read" + label + " -- unhandled error value: " + std::to_string(code), true);
                error = EINVAL;
                return -1;
            }
        }
    }
    if (wait != WaitSome && wait != WaitAll)
        fail("read", "unimplemented waitType");

    int done = 0;
    while ((wait == WaitAll && done < length) || (wait == WaitSome && done < 1)) {
        // Tested on every round, because on a non-blocking handle SSL_read could ask for a retry,
        // and the switch below would treat that as an unhandled error.
        if (!isBlocking())
            blockSocket(true);
        ERR_clear_error();
        const int r = SSL_read(ssl, bytes + done, length - done);
        if (r > 0) {
            bytesReceived += static_cast<uint64_t>(r);
            done += r;
            continue;
        }
        const int code = SSL_get_error(ssl, r);
        const int e = errno;
        const std::string detail = code == SSL_ERROR_SSL ? errorString(ERR_peek_last_error()) : std::string();
        ERR_clear_error();
        // Bytes already received are handed over before any failure is reported. If WaitAll asks
        // for 100 and the peer closes after 60, this call returns 60 and the next one returns -1.
        if (done > 0)
            return done;
        switch (code) {
        case SSL_ERROR_SYSCALL:
            if (r == 0) {
                shutdown(2);
                return -1;
            }
            error = e;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            return -1;
        case SSL_ERROR_SSL:
            logSocketEvent("read" + label + " -- SSL protocol error -- " + detail, true);
            shutdown(2);
            error = EINVAL;
            return -1;
        default:
            logSocketEvent("read" + label + " -- unhandled error value: " + std::to_string(code), true);
            error = EINVAL;
            return -1;
        }
    }
    return done;
}

// ---- CTCPSSLClientSocket ---------------------------------------------------------

CTCPSSLClientSocket::CTCPSSLClientSocket(bool closeOnDestroy, bool closeOnFailure)
    : COpenSSLSocket(false, closeOnDestroy, closeOnFailure)
{
    // These are starting values, set after the base constructor; site values below and later
    // setter calls can change them before a handle is donated.
    verifyPeer = true;
    useSystemTrust = true;
    verifyStrict = false;
    const std::string caCert = CEnvironment::GetSiteValue("CACERT");
    if (!caCert.empty()) {
        // The items are only stored here. initialize parses each as DER, so a malformed one makes
        // the connection setup throw, not this constructor.
        const std::vector<std::string> items = splitEscaped(caCert, ';');
        trustedCertificates.assign(items.begin(), items.end());
    }
    // Only the exact text "1" counts; any other value leaves the default in place.
    if (CEnvironment::GetSiteValue("VERIFY_STRICT") == "1")
        verifyStrict = true;
    // Trust only what the site ships (CACERT) and configured files.
    if (CEnvironment::GetSiteValue("VERIFY_INTERNAL") == "1")
        useSystemTrust = false;
}
