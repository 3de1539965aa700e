// Who acts: a user with id and name, the client and context it acts
// through, and a secret.
#pragma once

#include "objectmodel/Record.h"

#include <string>

namespace dato::io {

#define DATO_ACTOR_ATTRS(X)                       \
    X(0, 1, int, userId, DATO_V_NONE)             \
    X(1, 2, std::string, username, DATO_V_NONE)   \
    X(2, 3, int, clientId, DATO_V_NONE)           \
    X(3, 4, std::string, context, DATO_V_NONE)    \
    X(4, 5, std::string, secret, DATO_V_NONE)

class Actor {
public:
    static constexpr uint32_t kClassId = 50;

    Actor();
    Actor(const Actor&) = default;
    Actor& operator=(const Actor&) = default;
    virtual const dato::mo::MetaClassBase* getMetaClass() const;
    virtual ~Actor();

    static dato::mo::MetaClass<Actor>* staticMetaClass();
    static bool buildMetaClass(Actor* actor);
    // Unsets every attribute (modified) and binds them again.
    static void resetAndBuild(Actor& actor);

    bool validate(std::string* text = nullptr) const
    {
        return getMetaClass()->validateObject(dynamic_cast<const void*>(this), text);
    }

    // The predefined actors: "self" (-1000), "null" (-1001), "system" (-1002).
    static const Actor& self();
    static const Actor& null();
    static const Actor& system();

    DATO_ACTOR_ATTRS(DATO_ATTR_MEMBER)
};

} // namespace dato::io
