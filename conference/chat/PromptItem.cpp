#include "conference/chat/PromptItem.h"

#include <new>

#include "conference/ConferenceRecords.h"

PromptItem* initGuidRecord(void* storage, const std::function<CGuid()>& generate)
{
    // The GUID first: when it fails, nothing has been built in the storage.
    std::string id = generate().asString();
    auto* item = new (storage) PromptItem();
    item->id = std::move(id);
    return item;
}

void releaseObjectAndText(PromptItem* item)
{
    item->~PromptItem();
}

void PromptItemDeleter::operator()(PromptItem* item) const
{
    if (item == nullptr)
        return;
    releaseObjectAndText(item);
    ::operator delete(static_cast<void*>(item));
}

PromptItemPtr makePromptItem(const std::function<CGuid()>& generate)
{
    void* storage = ::operator new(sizeof(PromptItem));
    try {
        return PromptItemPtr(initGuidRecord(storage, generate));
    } catch (...) {
        ::operator delete(storage);
        throw;
    }
}
