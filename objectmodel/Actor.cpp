#include "objectmodel/Actor.h"

#include "misc/util/static_init.h"

namespace dato::io {

namespace {
constexpr uint32_t kCount = 0 DATO_ACTOR_ATTRS(DATO_ATTR_COUNT);
const dato::mo::MetaAttributeBase* gActorMeta[kCount];

Actor makeActor(int id, const char* name)
{
    Actor a;
    a.userId.set(id);
    a.username.set(name);
    return a;
}

// Built before main in the object model's row, destroyed at exit.
const Actor gSelf ZV_STATIC_INIT(zvinit::kObjectModel) = makeActor(-1000, "self");
const Actor gNull ZV_STATIC_INIT(zvinit::kObjectModel) = makeActor(-1001, "null");
const Actor gSystem ZV_STATIC_INIT(zvinit::kObjectModel) = makeActor(-1002, "system");
} // namespace

dato::mo::MetaClass<Actor>* Actor::staticMetaClass()
{
    static dato::mo::MetaClass<Actor>* const metaClass = [] {
        using Record = Actor;
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gActorMeta;
        auto* mc = dato::mo::newRecordMetaClass<Actor>(kClassId, nullptr);
        DATO_ACTOR_ATTRS(DATO_ATTR_BUILD)
        return mc;
    }();
    return metaClass;
}

bool Actor::buildMetaClass(Actor* record)
{
    staticMetaClass();
    if (record) {
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gActorMeta;
        DATO_ACTOR_ATTRS(DATO_ATTR_BIND)
    }
    return true;
}

void Actor::resetAndBuild(Actor& actor)
{
    actor = Actor();
    actor.userId.clear();
    actor.username.clear();
    actor.clientId.clear();
    actor.context.clear();
    actor.secret.clear();
#define DATO_ACTOR_MODIFIED(ORD, ID, TYPE, NAME, ...) actor.NAME.setModified(true);
    DATO_ACTOR_ATTRS(DATO_ACTOR_MODIFIED)
#undef DATO_ACTOR_MODIFIED
    buildMetaClass(&actor);
}

Actor::Actor() { buildMetaClass(this); }
Actor::~Actor() = default;
const dato::mo::MetaClassBase* Actor::getMetaClass() const { return staticMetaClass(); }

const Actor& Actor::self() { return gSelf; }
const Actor& Actor::null() { return gNull; }
const Actor& Actor::system() { return gSystem; }

} // namespace dato::io

ZV_STATIC_INIT_FUNCTION(zvinit::kObjectModel + 1, buildActorMetaClass)
{
    dato::io::Actor::staticMetaClass();
}
