#include "misc/util/OwnedObject.h"

#include "logging/blog.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

struct OwnedObject::Record {
    OwnedObject* owner = nullptr;
    std::vector<OwnedObject*> ownedObjects;
    bool releasingOwned = false;
    std::atomic<bool> destroyedAnnounced{false};
    std::unique_ptr<sigslot::detail::has_slots> announceSlot;
};

OwnedObject::OwnedObject()
    : record_(std::make_unique<Record>())
{
    Record* record = record_.get();
    // The first connection of destroyed: marks the announcement as begun.
    record_->announceSlot = destroyed.connect_slot_object(
        [record](OwnedObject*) { record->destroyedAnnounced.store(true); }, sigslot::defaultConnectionType);
}

OwnedObject::~OwnedObject()
{
    emitDestroyed();
    if (record_->owner && !record_->owner->record_->releasingOwned)
        setOwner(nullptr);
    deleteOwnedObjects();
    record_->announceSlot.reset();
    record_.reset();
}

void OwnedObject::emitDestroyed() noexcept
{
    if (record_->destroyedAnnounced.load())
        return;
    try {
        destroyed.emit(this);
    } catch (const std::exception& e) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "ignoring exception while emitting destroyed signal -- %s\n", e.what());
    } catch (...) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "ignoring unknown exception while emitting destroying signal\n");
    }
    // A blocked signal delivers nothing; the object is still announced once.
    record_->destroyedAnnounced.store(true);
}

void OwnedObject::setOwner(OwnedObject* newOwner)
{
    if (newOwner == record_->owner)
        return;
    if (OwnedObject* old = record_->owner) {
        auto& list = old->record_->ownedObjects;
        auto it = std::find(list.begin(), list.end(), this);
        if (it != list.end())
            list.erase(it);
    }
    record_->owner = newOwner;
    if (newOwner)
        newOwner->record_->ownedObjects.push_back(this);
}

OwnedObject* OwnedObject::owner() const { return record_->owner; }

void OwnedObject::deleteOwnedObjects()
{
    record_->releasingOwned = true;
    const size_t n = record_->ownedObjects.size();
    for (size_t i = n; i-- > 0;) {
        OwnedObject* child = record_->ownedObjects[i];
        if (child)
            delete child;
    }
    record_->ownedObjects.clear();
    record_->releasingOwned = false;
}
