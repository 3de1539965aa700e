#include "security/AuthMessage.h"

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "security/base64.h"
#include "security/crypto.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <openssl/crypto.h>
#include <stdexcept>

namespace {

std::mutex& clockMutex()
{
    static std::mutex m;
    return m;
}
CAuthMessageOptions::Clock& clockHook()
{
    static CAuthMessageOptions::Clock c;
    return c;
}

bool parseI64(const std::string& text, int64_t& out)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE)
        return false;
    out = v;
    return true;
}

} // namespace

CTaggedKeyManager::~CTaggedKeyManager()
{
    for (auto& entry : keys_)
        security::secure_zero(entry.second.data(), entry.second.size());
}

void CTaggedKeyManager::setKey(const std::string& tag, const std::string& key)
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    std::string& slot = keys_[tag];
    security::secure_zero(slot.data(), slot.size());
    slot = key;
}

std::string CTaggedKeyManager::getKey(const std::string& tag) const
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto it = keys_.find(tag);
    return it == keys_.end() ? std::string() : it->second;
}

std::string CAuthMessageManagerBase::computeMessageAuthenticator(const std::string& message, const std::string& key) const
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    security::SecureBuffer<unsigned char> k(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                            security::NoOp);
    crypto::util::Buffer raw = crypto::mac::compute(crypto::mac::getEngine(), crypto::mac::HMAC, crypto::hash::SHA256,
                                                    k, message.data(), message.size());
    if (raw.empty())
        throw std::runtime_error("Unable to generate MAC");
    return base64Encode(raw.data(), raw.size(), 0, true);
}

bool CAuthMessageManagerBase::verifyMAC(const std::string& message, const std::string& mac, const std::string& tag) const
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    std::string key = getKey(tag);
    if (key.empty()) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- no key has been set for the tag: '%s'\n", tag.c_str());
        return false;
    }
    std::string computed = computeMessageAuthenticator(message, key);
    security::secure_zero(key.data(), key.size());
    if (computed.empty()) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- failed to compute MAC\n");
        return false;
    }
    // Constant time, and neither MAC goes to the log.
    if (computed.size() == mac.size() && CRYPTO_memcmp(computed.data(), mac.data(), mac.size()) == 0)
        return true;
    BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- MACs differed\n");
    return false;
}

std::string CAuthMessageManagerBase::createKey() const
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    static const size_t keySize = static_cast<size_t>(crypto::hash::Engine::blockSize(crypto::hash::SHA256));
    if (keySize == 0)
        throw std::runtime_error("Unimplemented gAlg");
    crypto::util::Buffer block(keySize);
    crypto::rand::getEngine().fill(block.data(), block.size());
    std::string key(reinterpret_cast<const char*>(block.data()), block.size());
    if (key.empty())
        throw std::runtime_error("Unable to generate random data");
    return key;
}

std::string CAuthMessageManagerBase::getOrCreateKey(const std::string& tag)
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    // Look-up and store under one hold of the lock: two threads racing on a
    // new tag must not each hand out tokens under a key that one then loses.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    std::string key = getKey(tag);
    if (key.empty()) {
        key = createKey();
        setKey(tag, key);
    }
    return key;
}

std::string CAuthMessageManagerBase::generateWithKey(const std::string& key, const std::string& body,
                                                     const CAuthMessageOptions& options) const
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    StringMap message;
    message["body"] = body;
    options.addTo(message);
    std::string text = mapToEscapedString(message);
    StringMap outer;
    outer["msg"] = text;
    outer["tag"] = options.tag();
    outer["mac"] = computeMessageAuthenticator(text, key);
    if (outer["mac"].empty())
        throw std::runtime_error("failed to generate -- failed to compute mac\n");
    return mapToEscapedString(outer);
}

void CAuthMessageOptions::setExpiration(int64_t lifetimeSeconds, int32_t clockSource)
{
    lifetime_ = lifetimeSeconds;
    clockSource_ = clockSource;
}

void CAuthMessageOptions::clearExpiration()
{
    lifetime_ = kNoExpiration;
    clockSource_ = 1;
}

int64_t CAuthMessageOptions::getExpirationTime() const
{
    if (!hasExpiration())
        return INT64_MAX;
    return lifetime_ + now(clockSource_);
}

void CAuthMessageOptions::addTo(StringMap& message) const
{
    if (!hasExpiration())
        return;
    message["exp"] = std::to_string(getExpirationTime());
    message["expsrc"] = std::to_string(clockSource_);
}

bool CAuthMessageOptions::verify(StringMap& message)
{
    auto expIt = message.find("exp");
    if (expIt == message.end() || expIt->second.empty())
        return true;
    int64_t exp = 0;
    if (!parseI64(expIt->second, exp))
        exp = 0;
    int64_t source = 0;
    auto srcIt = message.find("expsrc");
    if (srcIt == message.end() || !parseI64(srcIt->second, source) || source < INT32_MIN || source > INT32_MAX)
        source = 0;
    int64_t t = now(static_cast<int>(source));
    if (t > 0) {
        if (t < exp)
            return true;
        BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- now(%lld) >= expiration(%lld)\n", static_cast<long long>(t),
                    static_cast<long long>(exp));
        return false;
    }
    BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- now == %lld\n", static_cast<long long>(t));
    return false;
}

void CAuthMessageOptions::setClock(Clock clock)
{
    std::lock_guard<std::mutex> guard(clockMutex());
    clockHook() = std::move(clock);
}

int64_t CAuthMessageOptions::now(int source)
{
    {
        std::lock_guard<std::mutex> guard(clockMutex());
        if (clockHook())
            return clockHook()(source);
    }
    return static_cast<int64_t>(clocks::read(source).value());
}
