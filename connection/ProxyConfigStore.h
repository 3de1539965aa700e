// What the program remembers about proxies, per appliance destination, in
// a configuration database: the global manual proxy, a manual proxy, the
// last proxy that worked and the detected proxies, with their credentials
// (always stored as protected values).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connection/ProxyCandidate.h"
#include "connection/ProxyConfig.h"

class AConfigDB;
class ICredential;
class UsernamePasswordCredential;

struct StoredProxy {
    net::ProxySpec proxy;
    std::shared_ptr<UsernamePasswordCredential> credential;
    // Failed connects since the entry was last stored as working (Detected).
    int failures = 0;
    // Came from a source the user named (see ProxyCandidate::userNamed);
    // always true for the manual sections.
    bool userNamed = false;

    friend bool operator<(const StoredProxy& a, const StoredProxy& b)
    {
        if (int c = net::ProxySpec::compare(a.proxy, b.proxy); c != 0)
            return c < 0;
        return std::less<const void*>()(a.credential.get(), b.credential.get());
    }
};

class ProxyConfigStore {
public:
    enum Kind : int { GlobalManual = 0, Manual = 1, LastGood = 2, Detected = 3 };
    // A detected proxy that failed this many times in a row is forgotten.
    static constexpr int kMaxDetectedFailures = 5;

    // Binds the database (not owned) and migrates the version-1 layout.
    ProxyConfigStore(AConfigDB* db, unsigned char mode);

    static std::string sectionPath(const net::HostPortPair& base, int kind);
    static std::string entryPath(const std::string& section, size_t index);
    // Both direct, or scheme, port and host all equal.
    static bool matches(const net::ProxySpec& a, const net::ProxySpec& b);
    static size_t eraseMatching(std::vector<StoredProxy>& list, const net::ProxySpec& proxy);

    void SerializeProxy(const std::string& section, const net::ProxySpec& proxy,
                        const std::shared_ptr<ICredential>& credential, unsigned char mode);
    void DeserializeProxy(const std::string& section, std::vector<StoredProxy>& out, unsigned char mode);
    void SerializeProxyList(const std::string& section, const std::vector<StoredProxy>& list, unsigned char mode);

    void Get(const net::HostPortPair& base, int kind, std::vector<StoredProxy>& out);
    // userNamed is kept with last good and detected entries.
    void Add(const net::HostPortPair& base, int kind, const net::ProxySpec& proxy,
             const std::shared_ptr<UsernamePasswordCredential>& credential, bool userNamed = false);
    // proxy null: the whole section.
    void Remove(const net::HostPortPair& base, int kind, const net::ProxySpec* proxy);
    // Counts a failed connect against the matching detected entries and
    // drops those that reached the bound; true when something was dropped.
    bool RecordDetectedFailure(const net::HostPortPair& base, const net::ProxySpec& proxy);

    unsigned char mode() const { return mode_; }

    // Process-wide: false makes every store of the process leave credentials
    // out of what it writes (the detection child, whose database is a
    // temporary file).
    static void setCredentialsKept(bool kept);

private:
    void migrateLegacy();
    // Whether a value could be stored protected in this store's mode now.
    bool canProtect(const std::string& secret) const;
    void migrateLegacySection(const std::string& name, int kind,
                              const std::shared_ptr<UsernamePasswordCredential>& credential, bool allowEmptyAddress);
    // The protection actually used: the clear and scrambled modes are not
    // kept on disk, so they become the per-user key.
    static char storageMode(unsigned char mode);
    std::string readSecret(const std::string& key, const std::string& section, unsigned char mode, bool& wasClear);

    AConfigDB* db_;
    unsigned char mode_;
};

// The store over a handle of its own on a database, with what the
// connection factory needs of it.
class ProxyMemory {
public:
    ProxyMemory(AConfigDB* db, unsigned char mode);
    ~ProxyMemory();
    ProxyMemory(const ProxyMemory&) = delete;
    ProxyMemory& operator=(const ProxyMemory&) = delete;

    // 0 stores the proxy as last good and detected, 102 as detected; other
    // codes remove it from last good and, when the proxy itself failed, count
    // against a detected entry. targetSide: the proxy answered but could not
    // reach the appliance.
    void recordResult(const ProxyCandidate& candidate, int code, bool targetSide = false);
    void importFrom(const std::vector<net::HostPortPair>& destinations, AConfigDB* other);
    // Global manual, manual, last good, detected, then direct per destination.
    std::vector<ProxyCandidate> candidates(const std::vector<net::HostPortPair>& destinations);

    ProxyConfigStore& store() { return *store_; }

private:
    bool alreadyStored(const ProxyCandidate& candidate, int kind,
                       const std::shared_ptr<UsernamePasswordCredential>& credential);

    std::unique_ptr<AConfigDB> child_;
    std::unique_ptr<ProxyConfigStore> store_;
};
