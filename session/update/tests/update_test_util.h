// Shared helpers of the update tests: certificates made on the spot, signed
// installer scripts that record how they were started, file helpers.
#pragma once

#include "session/update/CodeSign.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace updtest {

// Move-only holder of a certificate and its private key, as OpenSSL objects and as PEM text of the
// same two.
struct Identity {
    std::string certPem;
    std::string keyPem;
    X509* cert = nullptr; // owned
    EVP_PKEY* key = nullptr; // owned
    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    // The members start out null through their initialisers, so the swap leaves o empty and each
    // object is freed once.
    Identity(Identity&& o) noexcept { *this = std::move(o); }
    Identity& operator=(Identity&& o) noexcept
    {
        std::swap(certPem, o.certPem);
        std::swap(keyPem, o.keyPem);
        std::swap(cert, o.cert);
        std::swap(key, o.key);
        return *this;
    }
    ~Identity()
    {
        // Both free functions accept null, which is what a moved-from or default Identity holds.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

inline void addExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the certificate whose public key the value "hash" is computed from, so
    // that key must be set before the call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("addExt failed");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// A P-256 identity; self-signed when issuer is null. Validity in seconds
// relative to now.
inline Identity makeIdentity(const std::string& cn, const Identity* issuer, bool ca, long notBefore = -3600,
                             long notAfter = 86400, const char* eku = nullptr)
{
    Identity id;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    // Gives each certificate made in the process its own serial number. The counter has no lock,
    // so call this from one thread at a time.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial++);
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(id.cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), notAfter);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    // The subject must be filled in by now, since a self-signed certificate takes its issuer name
    // from it.
    X509* issuerCert = issuer ? issuer->cert : id.cert;
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuerCert));
    addExt(id.cert, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    addExt(id.cert, issuerCert, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExt(id.cert, issuerCert, NID_subject_key_identifier, "hash");
    if (eku)
        addExt(id.cert, issuerCert, NID_ext_key_usage, eku);
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(id.cert, issuer ? issuer->key : id.key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, id.cert);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // p points into the BIO's own buffer, so the text is copied before BIO_free.
    id.certPem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, id.key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &p);
    id.keyPem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    return id;
}

inline std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, which waitForRecord relies on while
    // polling.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600)
{
    {
        // The inner scope closes the file before the chmod, so the data is written out by the time
        // the caller runs it. The chmod sets the mode whatever the umask, also on a file that
        // already existed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << data;
    }
    ::chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Waits (bounded) until the file exists and holds a line "done".
inline bool waitForRecord(const std::string& path, int ms = 20000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        // The recorder prints "done" last, so its other lines are complete by then.
        if (readFile(path).find("done\n") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An installer script that records its arguments, working directory and the
// two installer variables into `record`, then prints `lastLine` and exits
// with `status`.
inline std::string recorderScript(const std::string& record, const std::string& lastLine = "installed",
                                  int status = 0)
{
    // record and lastLine stand in single quotes, so neither may contain one. Only the output of
    // the braces goes to the record; the last two echo lines go to standard output, where a
    // foreground run picks up lastLine.
    return "#!/bin/sh\n"
           "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
           "  printf 'zero=%s\\n' \"$0\"\n"
           "  printf 'cwd=%s\\n' \"$(pwd)\"\n"
           "  printf 'log=%s\\n' \"${QS_AU_LOG_FILENAME-unset}\"\n"
           "  printf 'verbose=%s\\n' \"${QS_VERBOSE_INSTALLER-unset}\"\n"
           "  echo done; } > '" +
           record +
           "'\n"
           "echo first line\n"
           "echo '" +
           lastLine + "'\nexit " + std::to_string(status) + "\n";
}

} // namespace updtest
