#include "connection/ProxyConfigStore.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "config/AConfigDB.h"
#include "config/SecureValueCodec.h"
#include "logging/blog.h"
#include "security/SecureField.h"
#include "security/credentials.h"

namespace {

const char kProxyKey[] = "Proxy";
const char kUserKey[] = "ProxyUser";
const char kPassKey[] = "ProxyPass";
const char kFailuresKey[] = "Failures";
const char kUserNamedKey[] = "UserNamed";

std::atomic<bool> gCredentialsKept{true};

std::shared_ptr<UsernamePasswordCredential> makeCredential(const std::string& user, const char* pass, size_t length)
{
    std::vector<char> bytes(pass, pass + length);
    bytes.push_back('\0');
    SecureField field(bytes.data(), bytes.size());
    field.protect();
    return std::make_shared<UsernamePasswordCredential>(user, field);
}

}  // namespace

ProxyConfigStore::ProxyConfigStore(AConfigDB* db, unsigned char mode) : db_(db), mode_(mode)
{
    migrateLegacy();
}

char ProxyConfigStore::storageMode(unsigned char mode)
{
    return mode == 'p' ? 'p' : 'u';
}

std::string ProxyConfigStore::sectionPath(const net::HostPortPair& base, int kind)
{
    switch (kind) {
    case GlobalManual:
        return "Manual";
    case Manual:
        return base.toString() + "\\Manual";
    case LastGood:
        return base.toString() + "\\LastGood";
    case Detected:
        return base.toString() + "\\Detected";
    default:
        return base.toString();
    }
}

std::string ProxyConfigStore::entryPath(const std::string& section, size_t index)
{
    return section + "\\" + std::to_string(index);
}

bool ProxyConfigStore::matches(const net::ProxySpec& a, const net::ProxySpec& b)
{
    if (a.isDirect() && b.isDirect())
        return true;
    return a.scheme == b.scheme && a.hostPort.port == b.hostPort.port && a.hostPort.host == b.hostPort.host;
}

size_t ProxyConfigStore::eraseMatching(std::vector<StoredProxy>& list, const net::ProxySpec& proxy)
{
    const size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const StoredProxy& p) { return matches(p.proxy, proxy); }),
               list.end());
    return before - list.size();
}

void ProxyConfigStore::setCredentialsKept(bool kept)
{
    gCredentialsKept.store(kept);
}

void ProxyConfigStore::SerializeProxy(const std::string& section, const net::ProxySpec& proxy,
                                      const std::shared_ptr<ICredential>& credential, unsigned char mode)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG3);
    const std::string pac = proxy.toPac();
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Saving %s to %s\n", pac.c_str(), section.c_str());
    db_->deleteKey(section);
    db_->writeValue(kProxyKey, pac, section, 1);
    auto up = std::dynamic_pointer_cast<UsernamePasswordCredential>(credential);
    if (!up || !gCredentialsKept.load())
        return;
    const std::string user = up->getUsername();
    SecureField field = up->getPassword();
    config::SecretBytes password;
    {
        SecureField::UnprotectGuard guard(field);
        if (field.data() != nullptr && field.size() > 1)
            password = config::SecretBytes(field.data(), field.size() - 1);
    }
    if (password.empty())
        return;
    const char m = storageMode(mode);
    try {
        db_->writeSecureValue(kUserKey, user, m, section);
        db_->writeSecureValue(kPassKey, password.view(), m, section);
    } catch (const std::exception& e) {
        // Never in the clear: the entry stays, without its credential.
        db_->clearValue(kUserKey, section);
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Unable to store the proxy credential in %s -- %s\n", section.c_str(),
                    e.what());
    }
}

// A value written in the clear by an older build is taken as it is and
// marked for rewriting; an unreadable protected value counts as absent.
std::string ProxyConfigStore::readSecret(const std::string& key, const std::string& section, unsigned char mode,
                                         bool& wasClear)
{
    const std::string raw = db_->readValue(key, std::string(), section);
    if (raw.empty())
        return std::string();
    if (raw.compare(0, config::kSecureValuePrefix.size(), config::kSecureValuePrefix) != 0) {
        wasClear = true;
        return raw;
    }
    try {
        const config::SecretBytes bytes = db_->readSecureValue(key, storageMode(mode), section);
        return std::string(bytes.view());
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING, "Unable to read %s in %s -- %s\n", key.c_str(), section.c_str(),
                    e.what());
        return std::string();
    }
}

void ProxyConfigStore::DeserializeProxy(const std::string& section, std::vector<StoredProxy>& out, unsigned char mode)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG3);
    const std::string value = db_->readValue(kProxyKey, std::string(), section);
    if (value.empty()) {
        // Each kind of stored proxy is optional: its absence is no fault.
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Proxy settings in %s not found\n", section.c_str());
        return;
    }
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Found proxy: %s in %s\n", value.c_str(), section.c_str());
    StoredProxy entry;
    entry.proxy = net::ProxySpec::fromPac(value);
    if (entry.proxy.scheme == net::ProxySpec::kInvalid) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING, "Unable to parse proxy: %s\n", value.c_str());
        return;
    }
    bool userClear = false;
    bool passClear = false;
    std::string user = readSecret(kUserKey, section, mode, userClear);
    if (!user.empty()) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Found proxy username: %s\n", user.c_str());
        std::string pass = readSecret(kPassKey, section, mode, passClear);
        if (!pass.empty()) {
            entry.credential = makeCredential(user, pass.data(), pass.size());
            const char m = storageMode(mode);
            try {
                if (userClear)
                    db_->writeSecureValue(kUserKey, user, m, section);
                if (passClear)
                    db_->writeSecureValue(kPassKey, pass, m, section);
            } catch (const std::exception& e) {
                BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING, "Unable to protect the credential in %s -- %s\n",
                            section.c_str(), e.what());
            }
        }
        std::fill(pass.begin(), pass.end(), '\0');
    }
    entry.failures = db_->getInt(kFailuresKey, 0, section);
    entry.userNamed = db_->getInt(kUserNamedKey, 0, section) == 1;
    out.push_back(entry);
}

void ProxyConfigStore::SerializeProxyList(const std::string& section, const std::vector<StoredProxy>& list,
                                          unsigned char mode)
{
    db_->deleteKey(section);
    std::set<StoredProxy> written;
    size_t n = 0;
    for (const StoredProxy& p : list) {
        if (!written.insert(p).second)
            continue;
        const std::string path = entryPath(section, ++n);
        SerializeProxy(path, p.proxy, p.credential, mode);
        if (p.failures > 0)
            db_->setInt(kFailuresKey, p.failures, path);
        if (p.userNamed)
            db_->setInt(kUserNamedKey, 1, path);
    }
}

void ProxyConfigStore::Get(const net::HostPortPair& base, int kind, std::vector<StoredProxy>& out)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG3);
    const std::string section = sectionPath(base, kind);
    if (kind == Detected) {
        for (const std::string& name : db_->getSectionNames(section))
            DeserializeProxy(section + "\\" + name, out, mode_);
        return;
    }
    const size_t before = out.size();
    DeserializeProxy(section, out, mode_);
    if (kind == GlobalManual || kind == Manual)
        for (size_t i = before; i < out.size(); ++i)
            out[i].userNamed = true;
}

void ProxyConfigStore::Add(const net::HostPortPair& base, int kind, const net::ProxySpec& proxy,
                           const std::shared_ptr<UsernamePasswordCredential>& credential, bool userNamed)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG3);
    const std::string section = sectionPath(base, kind);
    if (kind != Detected) {
        SerializeProxy(section, proxy, credential, mode_);
        if (userNamed && kind == LastGood)
            db_->setInt(kUserNamedKey, 1, section);
        return;
    }
    std::vector<StoredProxy> list;
    Get(base, kind, list);
    const size_t count = list.size();
    if (eraseMatching(list, proxy) > 0) {
        StoredProxy entry;
        entry.proxy = proxy;
        entry.credential = credential;
        entry.userNamed = userNamed;
        list.push_back(entry);
        SerializeProxyList(section, list, mode_);
        return;
    }
    // Entries that could not be read still hold their numbers.
    const std::vector<std::string> names = db_->getSectionNames(section);
    const std::set<std::string> taken(names.begin(), names.end());
    size_t n = count + 1;
    while (taken.count(std::to_string(n)) != 0)
        ++n;
    SerializeProxy(entryPath(section, n), proxy, credential, mode_);
    if (userNamed)
        db_->setInt(kUserNamedKey, 1, entryPath(section, n));
}

void ProxyConfigStore::Remove(const net::HostPortPair& base, int kind, const net::ProxySpec* proxy)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG3);
    const std::string section = sectionPath(base, kind);
    if (proxy == nullptr) {
        db_->deleteKey(section);
        return;
    }
    std::vector<StoredProxy> list;
    Get(base, kind, list);
    if (eraseMatching(list, *proxy) == 0)
        return;
    if (kind == Detected)
        SerializeProxyList(section, list, mode_);
    else
        db_->deleteKey(section);
}

bool ProxyConfigStore::RecordDetectedFailure(const net::HostPortPair& base, const net::ProxySpec& proxy)
{
    const std::string section = sectionPath(base, Detected);
    bool drop = false;
    for (const std::string& name : db_->getSectionNames(section)) {
        const std::string path = section + "\\" + name;
        const net::ProxySpec stored = net::ProxySpec::fromPac(db_->readValue(kProxyKey, std::string(), path));
        if (stored.scheme == net::ProxySpec::kInvalid || !matches(stored, proxy))
            continue;
        const int failures = db_->getInt(kFailuresKey, 0, path) + 1;
        db_->setInt(kFailuresKey, failures, path);
        drop = drop || failures >= kMaxDetectedFailures;
    }
    if (drop) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_INFO, "Forgetting detected proxy %s of %s after %d failures\n",
                    proxy.toURI().c_str(), base.toString().c_str(), kMaxDetectedFailures);
        Remove(base, Detected, &proxy);
    }
    return drop;
}

// ---- the version-1 layout ---------------------------------------------------------

bool ProxyConfigStore::canProtect(const std::string& secret) const
{
    const auto codec = config::secureValueCodec();
    if (!codec)
        return false;
    try {
        (void)codec->encode(secret, storageMode(mode_));
        return true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Unable to protect the proxy credential -- %s\n", e.what());
        return false;
    }
}

void ProxyConfigStore::migrateLegacy()
{
    const int version = db_->getInt("version", 1, std::string());
    if (version >= 2)
        return;
    BLOG_PRINTF(BC_SOCK_PROXY, BL_INFO, "Migrating proxy configuration: %d\n", version);
    if (version <= 0) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING, "Unknown/unsupported proxy version: %d\n", version);
        return;
    }
    std::shared_ptr<UsernamePasswordCredential> credential;
    std::string user = db_->readValue(kUserKey, std::string(), std::string());
    std::string pass = db_->readValue(kPassKey, std::string(), std::string());
    if (!user.empty() && !pass.empty() && gCredentialsKept.load() && !canProtect(pass)) {
        // Migrating now would drop the only copy of the credentials: the
        // layout stays as it is until a later start can store them.
        std::fill(pass.begin(), pass.end(), '\0');
        BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING,
                    "Keeping the legacy proxy configuration: its credentials cannot be protected here\n");
        return;
    }
    if (!user.empty() && !pass.empty()) {
        db_->clearValue(kUserKey, std::string());
        db_->clearValue(kPassKey, std::string());
        credential = makeCredential(user, pass.data(), pass.size());
    } else {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "No legacy credentials present\n");
    }
    std::fill(pass.begin(), pass.end(), '\0');

    const std::string method = db_->readValue("ProxyMethod", std::string(), "Manual");
    const std::string address = db_->readValue("Address", std::string(), "Manual");
    if (!method.empty() && address.empty())
        migrateLegacySection("Manual", GlobalManual, credential, true);
    else
        migrateLegacySection("Manual", Manual, credential, false);
    migrateLegacySection("LastGood", LastGood, credential, false);
    for (const std::string& name : db_->getKeyNames("Detected"))
        migrateLegacySection(name, Detected, credential, false);
    db_->setInt("version", 2, std::string());
}

void ProxyConfigStore::migrateLegacySection(const std::string& name, int kind,
                                            const std::shared_ptr<UsernamePasswordCredential>& credential,
                                            bool allowEmptyAddress)
{
    const std::string method = db_->readValue("ProxyMethod", std::string(), name);
    if (method.empty()) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Skipping section %s, no proxy method found\n", name.c_str());
        return;
    }
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Migrating legacy proxy config from %s\n", name.c_str());
    const std::string host = db_->readValue("ProxyHost", std::string(), name);
    const int proxyPort = db_->getInt("ProxyPort", 0, name);
    const std::string address = db_->readValue("Address", std::string(), name);
    const int port = db_->getInt("Port", 0, name);
    int scheme;
    if (method == "0") {
        scheme = net::ProxySpec::kDirect;
    } else if (method == "100") {
        scheme = net::ProxySpec::kHttp;
    } else if (method == "200") {
        scheme = net::ProxySpec::kSocks4;
    } else {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Unrecognized proxy method: %s\n", method.c_str());
        return;
    }
    if (proxyPort < 0 || proxyPort > 65535) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Invalid proxy port: %d\n", proxyPort);
        return;
    }
    if (port < 0 || port > 65535) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Invalid port: %d\n", port);
        return;
    }
    if (address.empty() && !allowEmptyAddress) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Missing host\n");
        return;
    }
    for (const char* key : {"ProxyMethod", "ProxyHost", "ProxyPort", "Address", "Port", "AuthenticationMethod"})
        db_->clearValue(key, name);
    if (!db_->hasKeys(name) && db_->getSectionNames(name).empty())
        db_->deleteKey(name);
    const net::HostPortPair destination(address, static_cast<uint16_t>(port));
    const net::ProxySpec proxy(scheme, scheme == net::ProxySpec::kDirect
                                          ? net::HostPortPair()
                                          : net::HostPortPair(host, static_cast<uint16_t>(proxyPort)));
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Found proxy: %s\n", proxy.toURI().c_str());
    Add(destination, kind, proxy, credential);
}

// ---- ProxyMemory ----------------------------------------------------------------

ProxyMemory::ProxyMemory(AConfigDB* db, unsigned char mode)
    : child_(db->openSubDB(std::string())), store_(new ProxyConfigStore(child_.get(), mode))
{
}

ProxyMemory::~ProxyMemory()
{
    store_.reset();
    child_.reset();
}

namespace {

bool sameCredential(const std::shared_ptr<UsernamePasswordCredential>& a,
                    const std::shared_ptr<UsernamePasswordCredential>& b)
{
    if (!a || !b)
        return !a && !b;
    if (a->getUsername() != b->getUsername())
        return false;
    SecureField fa = a->getPassword();
    SecureField fb = b->getPassword();
    SecureField::UnprotectGuard ga(fa);
    SecureField::UnprotectGuard gb(fb);
    return fa.size() == fb.size() && (fa.size() == 0 || std::memcmp(fa.data(), fb.data(), fa.size()) == 0);
}

}  // namespace

// Adding an entry that is already stored exactly so (last good, or last in
// the detected list without failures) would rewrite the same content: every
// successful connect would cost durable file writes for nothing.
bool ProxyMemory::alreadyStored(const ProxyCandidate& candidate, int kind,
                                const std::shared_ptr<UsernamePasswordCredential>& credential)
{
    std::vector<StoredProxy> list;
    store_->Get(candidate.destination, kind, list);
    if (list.empty() || (kind == ProxyConfigStore::LastGood && list.size() != 1))
        return false;
    const StoredProxy& last = list.back();
    return ProxyConfigStore::matches(last.proxy, candidate.proxy) && last.failures == 0 &&
           last.userNamed == candidate.userNamed && sameCredential(last.credential, credential);
}

namespace {

// Results that happen behind a proxy that did its part (the tunnel stood):
// the TLS handshake with the appliance, its answers, a cancelled job.
bool proxyNotAtFault(int code)
{
    switch (code) {
    case 101:
    case 201:
    case 202:
    case 301:
    case 302:
    case 303:
        return true;
    default:
        return false;
    }
}

}  // namespace

void ProxyMemory::recordResult(const ProxyCandidate& candidate, int code, bool targetSide)
{
    auto credential = std::dynamic_pointer_cast<UsernamePasswordCredential>(candidate.credential);
    if (code == 0) {
        if (!alreadyStored(candidate, ProxyConfigStore::LastGood, credential))
            store_->Add(candidate.destination, ProxyConfigStore::LastGood, candidate.proxy, credential,
                        candidate.userNamed);
        if (!alreadyStored(candidate, ProxyConfigStore::Detected, credential))
            store_->Add(candidate.destination, ProxyConfigStore::Detected, candidate.proxy, credential,
                        candidate.userNamed);
    } else if (code == 102) {
        if (!alreadyStored(candidate, ProxyConfigStore::Detected, credential))
            store_->Add(candidate.destination, ProxyConfigStore::Detected, candidate.proxy, credential,
                        candidate.userNamed);
    } else {
        store_->Remove(candidate.destination, ProxyConfigStore::LastGood, &candidate.proxy);
        // Only the proxy's own failures count: five appliance refusals must
        // not forget the one proxy that works.
        if (!targetSide && !proxyNotAtFault(code))
            store_->RecordDetectedFailure(candidate.destination, candidate.proxy);
    }
}

void ProxyMemory::importFrom(const std::vector<net::HostPortPair>& destinations, AConfigDB* other)
{
    ProxyConfigStore from(other, store_->mode());
    for (const net::HostPortPair& d : destinations) {
        for (int kind : {ProxyConfigStore::LastGood, ProxyConfigStore::Detected}) {
            std::vector<StoredProxy> entries;
            from.Get(d, kind, entries);
            for (const StoredProxy& e : entries)
                store_->Add(d, kind, e.proxy, e.credential, e.userNamed);
        }
    }
}

std::vector<ProxyCandidate> ProxyMemory::candidates(const std::vector<net::HostPortPair>& destinations)
{
    std::vector<ProxyCandidate> out;
    auto append = [&out](const ProxyCandidate& c) {
        for (const ProxyCandidate& o : out)
            if (o.sameAs(c))
                return;
        out.push_back(c);
    };
    for (int kind : {ProxyConfigStore::GlobalManual, ProxyConfigStore::Manual, ProxyConfigStore::LastGood,
                     ProxyConfigStore::Detected}) {
        for (const net::HostPortPair& d : destinations) {
            std::vector<StoredProxy> entries;
            store_->Get(d, kind, entries);
            for (const StoredProxy& e : entries)
                append(ProxyCandidate(e.proxy, d, e.credential, e.userNamed));
        }
    }
    for (const net::HostPortPair& d : destinations)
        append(ProxyCandidate(net::ProxySpec(net::ProxySpec::kDirect, net::HostPortPair()), d));
    return out;
}
