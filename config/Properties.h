// An in-memory store of values by section and key. Values are boost::any;
// as text they read as a string, a decimal number or "1"/"0" for a bool.
// Child stores from openSubDB share the same data. Safe from any thread.
#pragma once

#include "config/AConfigDB.h"

#include <boost/any.hpp>
#include <memory>

class Properties : public AConfigDB {
public:
    Properties();
    ~Properties() override;

    // Sets a value, creating the section when needed; the empty section is the
    // unnamed one. A character pointer is stored as the std::string it points
    // to (a null pointer as the empty one).
    void setValue(const std::string& key, const boost::any& value, const std::string& section = std::string());
    // The value as stored; empty when absent.
    boost::any getValue(const std::string& key, const std::string& section = std::string()) const;
    bool hasValue(const std::string& key, const std::string& section = std::string()) const;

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

    // The text form of a value (empty for types without one).
    static std::string toText(const boost::any& value, int* type = nullptr);

private:
    struct Data;
    Properties(std::shared_ptr<Data> data, std::string prefix);
    std::string full(const std::string& section) const;

    std::shared_ptr<Data> data_;
    std::string prefix_;
};
