// Tagged keys and message authenticators: tokens whose "msg" is covered by an
// HMAC-SHA-256 under a per-tag key that lives only in this process.
#pragma once

#include "misc/util/escaped_map.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class CTaggedKeyManager {
public:
    CTaggedKeyManager() = default;
    virtual ~CTaggedKeyManager();
    void setKey(const std::string& tag, const std::string& key);
    std::string getKey(const std::string& tag) const;

protected:
    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::string> keys_;
};

class CAuthMessageOptions;

class CAuthMessageManagerBase : public CTaggedKeyManager {
public:
    CAuthMessageManagerBase() = default;
    ~CAuthMessageManagerBase() override = default;

    std::string computeMessageAuthenticator(const std::string& message, const std::string& key) const;
    bool verifyMAC(const std::string& message, const std::string& mac, const std::string& tag) const;
    std::string createKey() const;
    // The key of tag, created and stored when missing; threads that race on
    // the first key of a tag all get the same one.
    std::string getOrCreateKey(const std::string& tag);
    std::string generateWithKey(const std::string& key, const std::string& body, const CAuthMessageOptions& options) const;
};

class CAuthMessageOptions {
public:
    static constexpr int64_t kNoExpiration = -157680000;

    explicit CAuthMessageOptions(const std::string& tag) : tag_(tag) {}
    virtual ~CAuthMessageOptions() = default;

    const std::string& tag() const { return tag_; }
    void setExpiration(int64_t lifetimeSeconds, int32_t clockSource);
    void clearExpiration();
    bool hasExpiration() const { return lifetime_ != kNoExpiration; }
    int64_t getExpirationTime() const;
    int32_t clockSource() const { return clockSource_; }
    virtual void addTo(StringMap& message) const;
    // The expiration check of a received message map.
    static bool verify(StringMap& message);

    // The clock the tokens are stamped and checked with (seconds of the
    // source 1 wall, 2 monotonic, 3 process CPU; 0 for others). Tests inject one;
    // null restores the system clocks.
    using Clock = std::function<int64_t(int source)>;
    static void setClock(Clock clock);
    static int64_t now(int source);

private:
    std::string tag_;
    int64_t lifetime_ = kNoExpiration;
    int32_t clockSource_ = 1;
};

class CAuthTokenManagerBase {
public:
    CAuthTokenManagerBase() = default;
    virtual ~CAuthTokenManagerBase() = default;

protected:
    int32_t value_ = 0;
    std::map<std::string, std::string> tokens_;
    std::recursive_mutex mutex_;
};
