// The record in which the prompt model keeps one received prompt, with the
// two operations that build and release it in storage its owner allocates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "misc/util/CGuid.h"

class WireMessage;

struct PromptItem {
    // 32 lower-case hexadecimal digits of a fresh GUID; nothing reads it.
    std::string id;
    // The model's translated copy of the received prompt.
    std::unique_ptr<WireMessage> prompt;
    // Arrival on the appliance's clock, in seconds; -1 while unset.
    int64_t shownAt = -1;
    // Closed to answers.
    bool disabled = false;
    // 0 while unanswered, else the answer code (2: the prompt's timeout).
    int32_t answer = 0;
    // The element the answer chose.
    uint64_t answerIndex = 0;
};

// Builds an item in raw storage of sizeof(PromptItem). A GUID that cannot
// be generated throws before anything is built: the caller then frees the
// storage and releases nothing.
PromptItem* initGuidRecord(void* storage, const std::function<CGuid()>& generate = &CGuid::generate);
// Destroys the item's prompt and its id text; the storage stays the caller's.
void releaseObjectAndText(PromptItem* item);

// An item on the heap that releases itself and then frees its storage.
struct PromptItemDeleter {
    void operator()(PromptItem* item) const;
};
using PromptItemPtr = std::unique_ptr<PromptItem, PromptItemDeleter>;
PromptItemPtr makePromptItem(const std::function<CGuid()>& generate = &CGuid::generate);
