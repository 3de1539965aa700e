#include "config/CachingConfigDB.h"

#include "config/section_path.h"

#include <stdexcept>

CachingConfigDB::CachingConfigDB(AConfigDB* wrapped) : wrapped_(wrapped)
{
    if (!wrapped_)
        throw std::invalid_argument("CachingConfigDB -- no store to wrap");
}

CachingConfigDB::CachingConfigDB(std::unique_ptr<AConfigDB> wrapped) : owned_(std::move(wrapped)), wrapped_(owned_.get())
{
    if (!wrapped_)
        throw std::invalid_argument("CachingConfigDB -- no store to wrap");
}

CachingConfigDB::~CachingConfigDB() = default;

void CachingConfigDB::configure(bool expire, long long ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.clear();
    expire_ = expire;
    lifetime_ = std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

std::string CachingConfigDB::cacheKey(const std::string& key, const std::string& section)
{
    // Keys cannot hold a line feed, so it separates the two parts.
    return config::lowerAscii(config::trimSectionPath(section)) + '\n' + config::lowerAscii(key);
}

void CachingConfigDB::store(const std::string& id, bool present, const std::string& value, int type) const
{
    Entry& e = cache_[id];
    e.present = present;
    e.value = value;
    e.type = type;
    e.expires = std::chrono::steady_clock::now() + lifetime_;
}

std::string CachingConfigDB::readValue(const std::string& key, const std::string& def, const std::string& section,
                                       int* type) const
{
    std::string id = cacheKey(key, section);
    // The lock is held across the read of the wrapped store so that a value
    // read before a concurrent write can never replace the written one.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(id);
    if (it != cache_.end() && (!expire_ || std::chrono::steady_clock::now() < it->second.expires)) {
        if (type)
            *type = it->second.present ? it->second.type : config::kTypeEmpty;
        return it->second.present ? it->second.value : def;
    }
    const std::string marker(config::kAbsentValueMarker);
    int t = config::kTypeEmpty;
    std::string value = wrapped_->readValue(key, marker, section, &t);
    bool present = value != marker;
    store(id, present, present ? value : std::string(), t);
    if (type)
        *type = present ? t : config::kTypeEmpty;
    return present ? value : def;
}

void CachingConfigDB::writeValue(const std::string& key, const std::string& value, const std::string& section, int type)
{
    std::string id = cacheKey(key, section);
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.erase(id);
    wrapped_->writeValue(key, value, section, type);
    store(id, true, value, value.empty() ? config::kTypeEmpty : type);
}

std::unique_ptr<AConfigDB> CachingConfigDB::openSubDB(const std::string& name)
{
    std::unique_ptr<AConfigDB> child = wrapped_->openSubDB(name);
    if (!child)
        return nullptr;
    auto sub = std::make_unique<CachingConfigDB>(std::move(child));
    std::lock_guard<std::mutex> lock(mutex_);
    sub->expire_ = expire_;
    sub->lifetime_ = lifetime_;
    return sub;
}

void CachingConfigDB::deleteKey(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.clear();
    wrapped_->deleteKey(name);
}

void CachingConfigDB::clearValue(const std::string& key, const std::string& section)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.erase(cacheKey(key, section));
    wrapped_->clearValue(key, section);
}

std::vector<std::string> CachingConfigDB::getSectionNames(const std::string& section) const
{
    return wrapped_->getSectionNames(section);
}

std::vector<std::string> CachingConfigDB::getKeyNames(const std::string& section) const
{
    return wrapped_->getKeyNames(section);
}

bool CachingConfigDB::renameSubDB(const std::string& oldName, const std::string& newName, const std::string& parent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.clear();
    return wrapped_->renameSubDB(oldName, newName, parent);
}

bool CachingConfigDB::renameKey(const std::string& oldKey, const std::string& newKey, const std::string& section)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.erase(cacheKey(oldKey, section));
    cache_.erase(cacheKey(newKey, section));
    return wrapped_->renameKey(oldKey, newKey, section);
}

bool CachingConfigDB::ioTest()
{
    return wrapped_->ioTest();
}
