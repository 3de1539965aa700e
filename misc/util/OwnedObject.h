// Runtime objects that announce their own destruction, once, and that can
// be placed under an owner which destroys them together with itself.
#pragma once

#include "misc/util/sigslot.h"

#include <memory>

class OwnedObject {
public:
    OwnedObject();
    OwnedObject(const OwnedObject&) = delete;
    OwnedObject& operator=(const OwnedObject&) = delete;
    // Announces (unless done already), leaves the owner, then destroys the
    // owned objects, the most recently adopted first.
    virtual ~OwnedObject();

    // For subclass destructors whose listeners must hear of the destruction
    // while the subclass's members are intact. Never throws; announces once.
    void emitDestroyed() noexcept;

    // Null releases the object from its owner without destroying it. The
    // owner relation must stay a forest; an owner and its objects are used
    // from one thread.
    void setOwner(OwnedObject* newOwner);
    OwnedObject* owner() const;

    void deleteOwnedObjects();

    // Carries the address of the object going away; only the object emits it.
    sigslot::signal<OwnedObject*> destroyed;

private:
    struct Record;
    std::unique_ptr<Record> record_;
};
