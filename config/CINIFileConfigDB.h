// A configuration store over one INI file. Every read parses the file under a
// shared advisory lock and every change rewrites it under an exclusive one;
// a rewrite goes to a new file in the same directory that is then renamed
// over the old one, so readers and a crash only ever see a whole file. Safe
// from any thread and from several processes at once.
#pragma once

#include "config/AConfigDB.h"
#include "config/IniDocument.h"

#include <functional>
#include <map>
#include <string>

class CINIFileConfigDB : public AConfigDB {
public:
    // `section` is the store's own section path (empty: the whole file). The
    // file is created (mode 0600) when it is missing. `flags` is kept for
    // callers that pass it and changes nothing.
    explicit CINIFileConfigDB(const std::string& path, const std::string& section = std::string(), int flags = 0);
    ~CINIFileConfigDB() override;

    std::string readValue(const std::string& key, const std::string& def = std::string(),
                          const std::string& section = std::string(), int* type = nullptr) const override;
    void writeValue(const std::string& key, const std::string& value, const std::string& section = std::string(),
                    int type = config::kTypeText) override;
    std::unique_ptr<AConfigDB> openSubDB(const std::string& name) override;
    void deleteKey(const std::string& name) override;
    // Removes the key, and the section when no key is left in it.
    void clearValue(const std::string& key, const std::string& section = std::string()) override;
    std::vector<std::string> getSectionNames(const std::string& section = std::string()) const override;
    std::vector<std::string> getKeyNames(const std::string& section = std::string()) const override;
    std::vector<std::string> readList(const std::string& listName, const std::string& section = std::string()) const override;
    void writeList(const std::string& listName, const std::vector<std::string>& list,
                   const std::string& section = std::string()) override;
    void copySectionsFrom(const AConfigDB& from, const std::string& section = std::string()) override;
    void copyKeysFrom(const AConfigDB& from, const std::string& section = std::string()) override;
    bool renameSubDB(const std::string& oldName, const std::string& newName,
                     const std::string& parent = std::string()) override;
    bool renameKey(const std::string& oldKey, const std::string& newKey, const std::string& section = std::string()) override;
    // Reads the file and rewrites it unchanged.
    bool ioTest() override;
    // Read, change and write back the keys of one section under the file's
    // exclusive lock, so that no other process's change falls in between
    // (a shared counter loses no increment). `change` gets the section's
    // keys and values; keys it removes are removed, and when it returns
    // false nothing is written. Throws std::runtime_error when that fails.
    void updateValues(const std::function<bool(std::map<std::string, std::string>&)>& change,
                      const std::string& section = std::string());

    // Removes a settings file of one's own that no process uses any more,
    // with the lock file beside it (which otherwise stays for good).
    static void removeWithLockFile(const std::string& path);

    const std::string& path() const { return path_; }
    const std::string& section() const { return section_; }

private:
    std::string fullSection(const std::string& section) const;
    // Parses the file under a shared lock; a missing file is empty. False (and
    // logged) when it cannot be read.
    bool load(config::IniDocument& doc, const char* op) const;
    // Parses the file under an exclusive lock and rewrites it when `change`
    // returns true. Throws std::runtime_error when that fails.
    void update(const char* op, const std::function<bool(config::IniDocument&)>& change);
    void checkKey(const char* op, const std::string& key) const;
    void checkSection(const char* op, const std::string& section) const;

    std::string path_;
    std::string section_;
    int flags_;
};
