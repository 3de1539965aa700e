// A view of two stores in which the first is the truth and the second
// follows it: reads come from the first store and, when asked, are copied
// into the second; changes go to both unless only the first is to be written.
// Walking every value of the view (visitAllValues) therefore copies the first
// store into the second.
#pragma once

#include "config/AConfigDB.h"

class CMirrorConfigDB : public AConfigDB {
public:
    // Does not own the stores.
    CMirrorConfigDB(AConfigDB* first, AConfigDB* second, bool mirrorReads, bool writeFirstOnly);
    CMirrorConfigDB(std::unique_ptr<AConfigDB> first, std::unique_ptr<AConfigDB> second, bool mirrorReads,
                    bool writeFirstOnly);
    ~CMirrorConfigDB() override;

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
    std::unique_ptr<AConfigDB> ownedFirst_;
    std::unique_ptr<AConfigDB> ownedSecond_;
    AConfigDB* first_;
    AConfigDB* second_;
    bool mirrorReads_;
    bool writeFirstOnly_;
};
