// Helpers that declare a record's attributes from one schema list.
//
// A schema list is a macro taking X and calling, per attribute in ordinal order,
//   X(ordinal, id, value type, name, validation, default...)
// where validation is one of DATO_V_NONE, DATO_V_REQUIRED, DATO_V_MAXSIZE(n),
// DATO_V_MIN(n), DATO_V_RANGE(lo, hi), and the default is empty for the type's
// empty value or the arguments of the value's constructor.
#pragma once

#include "objectmodel/Attribute.h"
#include "objectmodel/AttributeSet.h"
#include "objectmodel/MetaClass.h"
#include "objectmodel/Validation.h"
#include "objectmodel/ValueTypes.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace dato::mo {

struct ValidatorSpec {
    bool required = false;
    bool hasMaxSize = false;
    uint64_t maxSize = 0;
    bool hasMin = false;
    long long min = 0;
    bool hasMax = false;
    long long max = 0;
};

template <class V, class = void>
struct HasSize : std::false_type {};
template <class V>
struct HasSize<V, std::void_t<decltype(std::declval<const V&>().size())>> : std::true_type {};

template <class V>
AttributeValidatorBase* makeValidator(const ValidatorSpec& s)
{
    if (!s.required && !s.hasMaxSize && !s.hasMin && !s.hasMax)
        return nullptr;
    auto* v = new AttributeValidator<V>();
    if (s.required)
        v->addValidation(new detail::AttributeValidation_Required());
    if constexpr (HasSize<V>::value) {
        if (s.hasMaxSize)
            v->addValidation(new detail::AttributeValidation_MaxSize<V>(s.maxSize));
    }
    if constexpr (std::is_arithmetic_v<V>) {
        if (s.hasMin)
            v->addValidation(new detail::AttributeValidation_MinValue<V>(static_cast<V>(s.min)));
        if (s.hasMax)
            v->addValidation(new detail::AttributeValidation_MaxValue<V>(static_cast<V>(s.max)));
    }
    return v;
}

template <class V, class... A>
V makeValue(A&&... args)
{
    if constexpr (sizeof...(A) == 0)
        return ValueTraits<V>::empty();
    else
        return V(std::forward<A>(args)...);
}

// Builds a record's meta class once: id, object validator, base.
template <class T>
MetaClass<T>* newRecordMetaClass(uint32_t classId, const MetaClassBase* base)
{
    auto* mc = new MetaClass<T>();
    mc->setBaseMetaClass(base);
    mc->setClassId(classId);
    auto* ov = new ObjectValidator<T>();
    ov->addValidation(new detail::ObjectAttributeValidation(mc));
    mc->setObjectValidator(ov);
    return mc;
}

} // namespace dato::mo

#define DATO_V_NONE ::dato::mo::ValidatorSpec{}
#define DATO_V_REQUIRED ::dato::mo::ValidatorSpec{true}
#define DATO_V_MAXSIZE(n) ::dato::mo::ValidatorSpec{false, true, (n)}
#define DATO_V_MIN(n) ::dato::mo::ValidatorSpec{false, false, 0, true, (n)}
#define DATO_V_RANGE(lo, hi) ::dato::mo::ValidatorSpec{false, false, 0, true, (lo), true, (hi)}
#define DATO_V_MAX(hi) ::dato::mo::ValidatorSpec{false, false, 0, false, 0, true, (hi)}

// Member and tag type of one attribute.
#define DATO_ATTR_MEMBER(ORD, ID, TYPE, NAME, VSPEC, ...)                \
    struct i_##NAME {                                                    \
        using value_type = TYPE;                                         \
        [[maybe_unused]] static constexpr uint32_t attributeId = ID;     \
        [[maybe_unused]] static constexpr uint32_t ordinal = ORD;        \
        [[maybe_unused]] static constexpr const char* name = #NAME;      \
        template <class R>                                               \
        static auto& get(R& record)                                      \
        {                                                                \
            return record.NAME;                                          \
        }                                                                \
    };                                                                   \
    ::dato::mo::Attribute<TYPE> NAME;

// Inside a build step with `mc`, `Record`, `kFirstOrdinal` and `gMeta` in scope.
#define DATO_ATTR_BUILD(ORD, ID, TYPE, NAME, VSPEC, ...)                                                   \
    gMeta[(ORD) - kFirstOrdinal] = new ::dato::mo::MetaAttribute<TYPE>(                                    \
        mc, #NAME, ID, ORD, ::dato::mo::makeValidator<TYPE>(VSPEC),                                        \
        [](void* r) -> ::dato::mo::AttributeBase* { return &static_cast<Record*>(r)->NAME; },              \
        ::dato::mo::makeValue<TYPE>(__VA_ARGS__));

#define DATO_ATTR_BIND(ORD, ID, TYPE, NAME, VSPEC, ...) record->NAME.setMetaAttribute(gMeta[(ORD) - kFirstOrdinal]);

#define DATO_ATTR_COUNT(...) +1
