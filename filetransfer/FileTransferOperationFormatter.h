// The display fields of a file-transfer operation: id, key and the two
// labels, translated once when the formatter is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FileTransferOperationFormatter {
public:
    struct Field {
        std::string key;
        std::string label;       // long, translated
        std::string shortLabel;  // translated
        int32_t id = 0;
    };

    // The nine fields, ids 0 to 8, labels through the constructing thread's translator.
    FileTransferOperationFormatter();
    virtual ~FileTransferOperationFormatter() = default;

    // Appends a field and its index; ids and keys may repeat.
    void addField(int id, const std::string& key, const std::string& label, const std::string& shortLabel);

    const std::vector<Field>& fields() const { return fields_; }
    const std::vector<size_t>& order() const { return order_; }

private:
    std::vector<Field> fields_;
    std::vector<size_t> order_;
};
