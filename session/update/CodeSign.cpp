/*
 * Appends a detached CMS signature to a payload and checks such files again. signedFile writes
 * payload, signature and trailer in that order; findSignature reads them back from the end, so
 * trailerFor and findSignature must change together. verifyFile maps a file and hands it to
 * verifyBytes, which locates the signature, checks it against the given CA certificates and then
 * looks at the signers' key usage. Verification reports failure through Result, while signing
 * throws. Failure texts often come from OpenSSL's per-thread error queue, which the helpers empty
 * after use.
 */
#include "session/update/CodeSign.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update::codesign {

namespace {

// These deleters let unique_ptr release OpenSSL objects on early returns and when an exception
// passes through.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees the stack and the certificates in it, so it suits only stacks that own their certificates.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// The oldest queued OpenSSL reason (the root cause), and the queue emptied.
std::string opensslReason(const char* fallback)
{
    const char* data = nullptr;
    int flags = 0;
    unsigned long first = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    std::string out;
    if (first != 0) {
        char buf[256];
        ERR_error_string_n(first, buf, sizeof buf);
        // The data text belongs to the queue entry, so it is copied into out before
        // ERR_clear_error discards it.
        out = buf;
        // The certificate check names its reason here ("certificate has expired").
        if (data && (flags & ERR_TXT_STRING) && *data)
            out += std::string(" (") + data + ")";
    }
    ERR_clear_error();
    return out.empty() ? std::string(fallback) : out;
}

// The BIO reads the caller's memory without copying it, so the bytes must outlive the BIO.
BioPtr memBio(std::string_view bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

uint64_t readBigEndian(const unsigned char* p)
{
    // Working byte by byte needs no alignment and ignores the host's byte order: a tail of 05 DC
    // after six zeros gives 5 * 256 + 220 = 1500.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Every PEM certificate of the text; stops at the first block that is not one.
StackPtr readCertificates(std::string_view pem)
{
    StackPtr out(sk_X509_new_null());
    // Empty or oversized text gives an empty stack, not null, so callers test the count. The size
    // limit exists because a memory BIO takes an int length.
    if (pem.empty() || pem.size() > static_cast<size_t>(INT32_MAX))
        return out;
    BioPtr bio = memBio(pem);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        sk_X509_push(out.get(), cert);
    // A leftover entry would be the oldest in the queue, and opensslReason would then report it as
    // the cause of a later, unrelated failure.
    ERR_clear_error(); // the end of the text reads as an error
    return out;
}

// A signer that lists extended key usages must list code signing.
bool signerMayCode(X509* signer)
{
    const uint32_t flags = X509_get_extension_flags(signer);
    // A certificate without the extension is unrestricted and passes. One that has it passes only
    // if the code signing bit is set, whatever else it lists.
    if (!(flags & EXFLAG_XKUSAGE))
        return true;
    return (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
}

std::string subjectOf(X509* cert)
{
    char buf[512];
    // Writes the one-line form with "/" before each part, cut to fit the buffer and always
    // terminated.
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

} // namespace

std::string trailerFor(size_t signatureSize)
{
    std::string t(8, '\0');
    uint64_t v = signatureSize;
    // Fills from the last byte backwards, lowest byte first: 1500 (0x5DC) puts DC at index 7, 05
    // at index 6 and zeros before them.
    for (int i = 7; i >= 0; --i) {
        t[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    t.append(kTrailerMarker);
    return t;
}

bool findSignature(std::string_view bytes, Layout& out, std::string& error)
{
    // The size test must come first: it keeps the substr offset and the later subtractions from
    // wrapping below zero.
    if (bytes.size() < kTrailerSize || bytes.substr(bytes.size() - kTrailerMarker.size()) != kTrailerMarker) {
        error = "no signature";
        return false;
    }
    const uint64_t sigSize =
        readBigEndian(reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - kTrailerSize));
    const size_t room = bytes.size() - kTrailerSize;
    // With 1316 bytes and a stored size of 300, room is 1300 and the signature starts at 1000. A
    // size above room would wrap the offset; a size equal to room is accepted and means an empty
    // payload.
    if (sigSize == 0 || sigSize > room || sigSize > static_cast<uint64_t>(INT32_MAX)) {
        error = "bad signature trailer";
        return false;
    }
    out.signatureSize = static_cast<size_t>(sigSize);
    out.signatureOffset = room - out.signatureSize;
    out.payloadSize = out.signatureOffset;
    return true;
}

Result verifyBytes(std::string_view bytes, std::string_view caPem)
{
    Result r;
    Layout layout;
    if (!findSignature(bytes, layout, r.message))
        return r;
    StackPtr cas = readCertificates(caPem);
    if (sk_X509_num(cas.get()) == 0) {
        r.message = "no CA certificates";
        return r;
    }
    StorePtr store(X509_STORE_new());
    // The store takes its own reference to each certificate, so cas and store can both release
    // theirs.
    for (int i = 0; i < sk_X509_num(cas.get()); ++i)
        X509_STORE_add_cert(store.get(), sk_X509_value(cas.get(), i));
    // Key usage is checked below for code signing; the S/MIME purpose that
    // CMS_verify would apply does not fit installers.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

    // d2i advances the pointer it is given, hence a separate variable.
    const unsigned char* der = reinterpret_cast<const unsigned char*>(bytes.data() + layout.signatureOffset);
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(layout.signatureSize)));
    if (!cms) {
        r.message = "unreadable signature: " + opensslReason("not DER CMS");
        return r;
    }
    if (!CMS_is_detached(cms.get())) {
        r.message = "signature is not detached";
        return r;
    }
    BioPtr content = memBio(bytes.substr(0, layout.payloadSize));
    // No extra certificates are passed, so the signer's must be inside the signature, where
    // CMS_sign puts it. CMS_BINARY turns off line-ending translation and has to match the flag
    // used in signBytes.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        r.message = opensslReason("verification failed");
        return r;
    }
    StackPtr signers(CMS_get0_signers(cms.get()));
    // get0: the certificates belong to the CMS structure.
    STACK_OF(X509)* list = signers.release();
    // Once released, the list is a plain pointer: every return below must call sk_X509_free, which
    // frees the stack alone. Freeing the certificates too would release them a second time when
    // cms goes away.
    if (!list || sk_X509_num(list) == 0) {
        sk_X509_free(list);
        r.message = "no signer";
        return r;
    }
    for (int i = 0; i < sk_X509_num(list); ++i) {
        X509* signer = sk_X509_value(list, i);
        if (!signerMayCode(signer)) {
            sk_X509_free(list);
            r.message = "signer certificate is not for code signing";
            return r;
        }
        // The first signer's subject becomes the message on success; if a later signer fails the
        // usage check, the reason replaces it.
        if (i == 0)
            r.message = subjectOf(signer);
    }
    sk_X509_free(list);
    r.ok = true;
    return r;
}

Result verifyFile(const std::string& path, const std::string& caFile)
{
    Result r;
    std::string caPem;
    {
        int fd = ::open(caFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            r.message = "cannot open " + caFile + ": " + std::strerror(errno);
            return r;
        }
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && caPem.size() < (16u << 20))
            caPem.append(buf, static_cast<size_t>(n));
        ::close(fd);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.message = "cannot open " + path + ": " + std::strerror(errno);
        return r;
    }
    struct stat st {};
    // Asking the descriptor rather than the path ties the type and size to the file that was
    // opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        r.message = path + " is not a regular file";
        return r;
    }
    // mmap refuses a zero length, so an empty file gets the same answer as one without a trailer.
    if (st.st_size == 0) {
        ::close(fd);
        r.message = "no signature";
        return r;
    }
    // The mapping stays valid after the descriptor is closed. Result holds its own strings, so
    // nothing points into the mapping once it is unmapped.
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        r.message = std::string("cannot map ") + path + ": " + std::strerror(errno);
        return r;
    }
    ::madvise(map, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
    r = verifyBytes(std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size)), caPem);
    ::munmap(map, static_cast<size_t>(st.st_size));
    return r;
}

std::string signBytes(std::string_view payload, std::string_view certPem, std::string_view keyPem,
                      std::string_view chainPem)
{
    BioPtr certBio = memBio(certPem);
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        throw std::runtime_error("codesign::signBytes -- bad signer certificate: " + opensslReason("no PEM"));
    BioPtr keyBio = memBio(keyPem);
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key)
        throw std::runtime_error("codesign::signBytes -- bad signer key: " + opensslReason("no PEM"));
    StackPtr chain = readCertificates(chainPem);
    BioPtr content = memBio(payload);
    // CMS_DETACHED leaves the payload out of the signature, which verifyBytes insists on. An empty
    // chain is passed as null.
    CmsPtr cms(CMS_sign(cert.get(), key.get(), sk_X509_num(chain.get()) ? chain.get() : nullptr, content.get(),
                        CMS_BINARY | CMS_DETACHED));
    if (!cms)
        throw std::runtime_error("codesign::signBytes -- " + opensslReason("signing failed"));
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer itself, so it is copied and then released
    // with OPENSSL_free.
    const int len = i2d_CMS_ContentInfo(cms.get(), &der);
    if (len <= 0)
        throw std::runtime_error("codesign::signBytes -- " + opensslReason("encoding failed"));
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string signedFile(std::string_view payload, std::string_view certPem, std::string_view keyPem,
                       std::string_view chainPem)
{
    const std::string sig = signBytes(payload, certPem, keyPem, chainPem);
    std::string out;
    out.reserve(payload.size() + sig.size() + kTrailerSize);
    out.append(payload);
    out.append(sig);
    out.append(trailerFor(sig.size()));
    return out;
}

bool selfTest(std::string& error)
{
    // Checks only that the digest can be found and a CMS object allocated; no signature is made or
    // verified. error is left untouched on success.
    if (!EVP_get_digestbyname("SHA256")) {
        error = "no SHA-256 digest";
        return false;
    }
    CmsPtr cms(CMS_ContentInfo_new());
    if (!cms) {
        error = opensslReason("CMS not available");
        return false;
    }
    return true;
}

} // namespace update::codesign
