// A store with a backup copy for chosen entries: everything lives in the
// primary store, and the carbon-copied entries are also written to the backup
// store. A carbon-copied value missing from the primary store is read from
// the backup, so losing the primary file does not lose those values.
#pragma once

#include "config/AConfigDB.h"

#include <vector>

class CCarbonCopyConfigDB : public AConfigDB {
public:
    // One carbon-copied entry: a key of a section, or every key of the section
    // when `key` is empty. Sections are relative to the store.
    struct Entry {
        std::string section;
        std::string key;
    };

    // Does not own the stores.
    CCarbonCopyConfigDB(AConfigDB* primary, AConfigDB* backup, std::vector<Entry> entries);
    CCarbonCopyConfigDB(std::unique_ptr<AConfigDB> primary, std::unique_ptr<AConfigDB> backup,
                        std::vector<Entry> entries);
    ~CCarbonCopyConfigDB() override;

    std::string readValue(const std::string& key, const std::string& def = std::string(),
                          const std::string& section = std::string(), int* type = nullptr) const override;
    void writeValue(const std::string& key, const std::string& value, const std::string& section = std::string(),
                    int type = config::kTypeText) override;
    std::unique_ptr<AConfigDB> openSubDB(const std::string& name) override;
    void deleteKey(const std::string& name) override;
    void clearValue(const std::string& key, const std::string& section = std::string()) override;
    std::vector<std::string> getSectionNames(const std::string& section = std::string()) const override;
    std::vector<std::string> getKeyNames(const std::string& section = std::string()) const override;
    bool ioTest() override;

    bool isCarbonCopied(const std::string& key, const std::string& section) const;

private:
    std::unique_ptr<AConfigDB> ownedPrimary_;
    std::unique_ptr<AConfigDB> ownedBackup_;
    AConfigDB* primary_;
    AConfigDB* backup_;
    std::vector<Entry> entries_;
};
