// The configuration database: text values under keys, in sections whose
// levels are separated by a backslash, with lists, child stores and protected
// values. Every store derives from AConfigDB.
#pragma once

#include "config/SecureValueCodec.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// Marks a protected value in a store.
inline constexpr std::string_view kSecureValuePrefix = "~!sv1~";
// Passed as the default of a read to tell a missing value from an empty one.
inline constexpr std::string_view kAbsentValueMarker = "6FD50B14-4C73-11DF-8C64-890ADFD72085";

// The two texts above as process-wide strings, made in their static
// initialisation rows.
extern const std::string gSecureValuePrefix;
extern const std::string gAbsentValueMarker;

// Type codes of stored values.
enum ValueType : int {
    kTypeEmpty = 1,
    kTypeText = 3,
    kTypeInteger = 4,
};

// Reads a whole text as a signed 32-bit decimal number (blanks around it
// allowed); false for anything else.
bool parseInt32(std::string_view text, int& out);

} // namespace config

class AConfigDB {
public:
    // Called with the section path (relative to the store), key and value.
    using ValueVisitor = std::function<void(const std::string& section, const std::string& key, const std::string& value)>;

    AConfigDB() = default;
    AConfigDB(const AConfigDB&) = delete;
    AConfigDB& operator=(const AConfigDB&) = delete;
    virtual ~AConfigDB();

    // The stored text of the key in the section (relative to the store's own
    // section; empty means the store's own level), or `def` when absent. With
    // `type` set, receives the value's type code.
    virtual std::string readValue(const std::string& key, const std::string& def = std::string(),
                                  const std::string& section = std::string(), int* type = nullptr) const = 0;
    // Stores the text, creating the section when needed; throws when it cannot
    // be stored.
    virtual void writeValue(const std::string& key, const std::string& value,
                            const std::string& section = std::string(), int type = config::kTypeText) = 0;
    virtual void writeInt(const std::string& key, int value, const std::string& section = std::string());
    // Stores bytes as lower-case hexadecimal text (see readData).
    virtual void writeData(const std::string& key, std::string_view data, const std::string& section = std::string());
    // A child store for the named section working on the same data, owned by
    // the caller; the empty name gives a handle on the same level. Null when
    // the store has no child stores.
    virtual std::unique_ptr<AConfigDB> openSubDB(const std::string& name);
    // Removes the named section with everything below it; the empty name is
    // the store's own section.
    virtual void deleteKey(const std::string& name);
    virtual void clearValue(const std::string& key, const std::string& section = std::string());
    // The names of the sections directly below the section, relative to it.
    virtual std::vector<std::string> getSectionNames(const std::string& section = std::string()) const;
    virtual std::vector<std::string> getKeyNames(const std::string& section = std::string()) const;
    // A list is the count under listName + "_count" and the entries under
    // listName + index (decimal, from 0).
    virtual std::vector<std::string> readList(const std::string& listName, const std::string& section = std::string()) const;
    virtual void writeList(const std::string& listName, const std::vector<std::string>& list,
                           const std::string& section = std::string());
    virtual size_t getSectionCount(const std::string& section = std::string()) const;
    virtual size_t getKeyCount(const std::string& section = std::string()) const;
    virtual bool hasKeys(const std::string& section = std::string()) const;
    // Copies the keys of the section and of every section below it.
    virtual void copySectionsFrom(const AConfigDB& from, const std::string& section = std::string());
    // Copies the keys of one section.
    virtual void copyKeysFrom(const AConfigDB& from, const std::string& section = std::string());
    // Renames parent\oldName (and everything below it) to parent\newName.
    virtual bool renameSubDB(const std::string& oldName, const std::string& newName,
                             const std::string& parent = std::string());
    virtual bool renameKey(const std::string& oldKey, const std::string& newKey, const std::string& section = std::string());
    // False when the store cannot be read and written.
    virtual bool ioTest();

    // The value as a signed 32-bit decimal number; `def` when absent or not a number.
    int getInt(const std::string& key, int def = 0, const std::string& section = std::string()) const;
    void setInt(const std::string& key, int value, const std::string& section = std::string());
    // Bytes stored by writeData; empty when absent or not hexadecimal.
    std::string readData(const std::string& key, const std::string& section = std::string()) const;

    // Protected values: "~!sv1~" followed by the installed codec's text. An
    // absent or empty value reads as empty; without a codec, or for a value
    // that is not protected, both throw std::runtime_error.
    config::SecretBytes readSecureValue(const std::string& key, char mode, const std::string& section = std::string()) const;
    void writeSecureValue(const std::string& key, std::string_view plain, char mode,
                          const std::string& section = std::string());

    // Walks every key of the section and of every section below it, reading
    // each value through this store.
    void visitAllValues(const ValueVisitor& visitor = ValueVisitor(), const std::string& section = std::string()) const;
};
