#include "objectmodel/Validation.h"

#include "objectmodel/Attribute.h"

namespace dato::mo {

bool AttributeValidatorBase::validate(const AttributeBase& attribute, std::string* text) const
{
    if (text)
        text->clear();
    bool ok = true;
    std::string scratch;
    for (const auto& rule : rules_) {
        if (rule->check(attribute, text ? &scratch : nullptr))
            continue;
        ok = false;
        if (text) {
            if (text->empty())
                *text = attribute.name() + " is not valid:\n";
            else
                *text += "\n";
            *text += "\t";
            *text += scratch;
            scratch.clear();
        }
    }
    return ok;
}

bool ObjectValidatorBase::validate(const void* record, std::string* text) const
{
    if (text)
        text->clear();
    bool ok = true;
    std::string scratch;
    for (const auto& rule : rules_) {
        if (rule->check(record, text ? &scratch : nullptr))
            continue;
        ok = false;
        if (text) {
            if (!text->empty())
                *text += "\n";
            *text += scratch;
            scratch.clear();
        }
    }
    return ok;
}

namespace detail {

bool AttributeValidation_Required::check(const AttributeBase& attribute, std::string* text) const
{
    if (attribute.isSet())
        return true;
    if (text)
        *text = "No value was given.";
    return false;
}

bool ObjectAttributeValidation::check(const void* record, std::string* text) const
{
    if (text)
        text->clear();
    bool ok = true;
    std::string scratch;
    const uint32_t n = metaClass_->attributeCount();
    for (uint32_t i = 0; i < n; ++i) {
        const MetaAttributeBase* m = metaClass_->findAttributeOnChain(i);
        if (!m || !m->validator())
            continue;
        if (m->attributeOf(record)->validate(text ? &scratch : nullptr))
            continue;
        ok = false;
        if (text) {
            if (!text->empty())
                *text += "\n";
            *text += scratch;
        }
        scratch.clear();
    }
    return ok;
}

} // namespace detail

detail::AttributeValidation_MaxSize<std::string>* MaxSize(uint64_t max)
{
    return new detail::AttributeValidation_MaxSize<std::string>(max);
}

const std::string& AttributeBase::name() const
{
    static const std::string kNoName;
    return meta_ ? meta_->name() : kNoName;
}

} // namespace dato::mo
