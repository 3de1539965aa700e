// Keeps the values read from (or written to) another store in memory and
// writes through to it. Reads of a cached value do not touch the wrapped
// store until the value's lifetime (when one is set) has passed.
#pragma once

#include "config/AConfigDB.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

class CachingConfigDB : public AConfigDB {
public:
    // Does not own the wrapped store.
    explicit CachingConfigDB(AConfigDB* wrapped);
    explicit CachingConfigDB(std::unique_ptr<AConfigDB> wrapped);
    ~CachingConfigDB() override;

    // Empties the cache; with `expire` set every cached value lives `ms`
    // milliseconds, otherwise until the cache is emptied.
    void configure(bool expire, long long ms);

    std::string readValue(const std::string& key, const std::string& def = std::string(),
                          const std::string& section = std::string(), int* type = nullptr) const override;
    void writeValue(const std::string& key, const std::string& value, const std::string& section = std::string(),
                    int type = config::kTypeText) override;
    std::unique_ptr<AConfigDB> openSubDB(const std::string& name) override;
    void deleteKey(const std::string& name) override;
    void clearValue(const std::string& key, const std::string& section = std::string()) override;
    std::vector<std::string> getSectionNames(const std::string& section = std::string()) const override;
    std::vector<std::string> getKeyNames(const std::string& section = std::string()) const override;
    bool renameSubDB(const std::string& oldName, const std::string& newName,
                     const std::string& parent = std::string()) override;
    bool renameKey(const std::string& oldKey, const std::string& newKey, const std::string& section = std::string()) override;
    bool ioTest() override;

private:
    struct Entry {
        bool present = false;
        std::string value;
        int type = config::kTypeEmpty;
        std::chrono::steady_clock::time_point expires;
    };
    static std::string cacheKey(const std::string& key, const std::string& section);
    void store(const std::string& id, bool present, const std::string& value, int type) const;

    std::unique_ptr<AConfigDB> owned_;
    AConfigDB* wrapped_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, Entry> cache_;
    bool expire_ = false;
    std::chrono::milliseconds lifetime_{0};
};
