#include "filetransfer/FileTransferOperationFormatter.h"

#include "localisation/CTranslator.h"

FileTransferOperationFormatter::FileTransferOperationFormatter()
{
    struct Row {
        const char* key;
        const char* shortLabel;
        const char* label;
    };
    static const Row rows[] = {{"_operation", "Operation", "Operation"},
                               {"_progress", "Progress", "Progress"},
                               {"_currentFile", "Current File", "Current File"},
                               {"_transferRate", "Rate", "Transfer Rate"},
                               {"_totalSize", "Total Size", "Total Size"},
                               {"_elapsedTime", "Elapsed", "Elapsed Time"},
                               {"_remainingTime", "Remaining", "Remaining Time"},
                               {"_source", "Source", "Source Path"},
                               {"_destination", "Destination", "Destination Path"}};
    CTranslator* translator = currentTranslator();
    int id = 0;
    for (const Row& row : rows)
        addField(id++, row.key, TR(translator, row.label), TR(translator, row.shortLabel));
}

void FileTransferOperationFormatter::addField(int id, const std::string& key, const std::string& label,
                                              const std::string& shortLabel)
{
    order_.push_back(fields_.size());
    fields_.push_back(Field{key, label, shortLabel, id});
}
