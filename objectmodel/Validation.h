// Validation rules for attributes and whole records.
#pragma once

#include "objectmodel/MetaClass.h"

#include <memory>
#include <string>
#include <vector>

namespace dato::mo {

template <class V>
class Attribute;

class AttributeValidationBase {
public:
    virtual ~AttributeValidationBase() = default;
    // True when the rule holds; on failure `text` (when given) gets the reason.
    virtual bool check(const AttributeBase& attribute, std::string* text) const = 0;
};

class AttributeValidationNoType : public AttributeValidationBase {};

template <class V>
class AttributeValidation : public AttributeValidationBase {
public:
    bool check(const AttributeBase& attribute, std::string* text) const override
    {
        const auto* typed = dynamic_cast<const Attribute<V>*>(&attribute);
        if (!typed)
            return false;
        return checkTyped(*typed, text);
    }
    virtual bool checkTyped(const Attribute<V>& attribute, std::string* text) const = 0;
};

class AttributeValidatorBase {
public:
    virtual ~AttributeValidatorBase() = default;
    // Takes ownership.
    void addValidation(AttributeValidationBase* rule) { rules_.emplace_back(rule); }
    // Runs every rule; the text collects "<name> is not valid:" and one
    // tab-indented line per failed rule.
    bool validate(const AttributeBase& attribute, std::string* text) const;
    size_t size() const { return rules_.size(); }

private:
    std::vector<std::unique_ptr<AttributeValidationBase>> rules_;
};

template <class V>
class AttributeValidator : public AttributeValidatorBase {};

class ObjectValidationBase {
public:
    virtual ~ObjectValidationBase() = default;
    virtual bool check(const void* record, std::string* text) const = 0;
};

class ObjectValidatorBase {
public:
    virtual ~ObjectValidatorBase() = default;
    void addValidation(ObjectValidationBase* rule) { rules_.emplace_back(rule); }
    bool validate(const void* record, std::string* text) const;

private:
    std::vector<std::unique_ptr<ObjectValidationBase>> rules_;
};

template <class T>
class ObjectValidator : public ObjectValidatorBase {};

namespace detail {

class AttributeValidation_Required : public AttributeValidationNoType {
public:
    bool check(const AttributeBase& attribute, std::string* text) const override;
};

template <class V>
class AttributeValidation_MaxSize : public AttributeValidation<V> {
public:
    explicit AttributeValidation_MaxSize(uint64_t max)
        : max_(max)
    {
    }
    bool checkTyped(const Attribute<V>& a, std::string* text) const override
    {
        if (!a.isSet() || a.get().size() <= max_)
            return true;
        if (text)
            *text = "The length cannot be longer than " + std::to_string(max_) + ".";
        return false;
    }

private:
    uint64_t max_;
};

template <class V>
class AttributeValidation_MinValue : public AttributeValidation<V> {
public:
    explicit AttributeValidation_MinValue(V min)
        : min_(min)
    {
    }
    bool checkTyped(const Attribute<V>& a, std::string* text) const override
    {
        if (!a.isSet() || !(a.get() < min_))
            return true;
        if (text)
            *text = "The value must be at least " + std::to_string(min_) + ".";
        return false;
    }

private:
    V min_;
};

template <class V>
class AttributeValidation_MaxValue : public AttributeValidation<V> {
public:
    explicit AttributeValidation_MaxValue(V max)
        : max_(max)
    {
    }
    bool checkTyped(const Attribute<V>& a, std::string* text) const override
    {
        if (!a.isSet() || !(max_ < a.get()))
            return true;
        if (text)
            *text = "The value cannot be greater than " + std::to_string(max_) + ".";
        return false;
    }

private:
    V max_;
};

// Validates every attribute with a validator along a class chain.
class ObjectAttributeValidation : public ObjectValidationBase, private dato::detail::noncopyable {
public:
    explicit ObjectAttributeValidation(const MetaClassBase* metaClass)
        : metaClass_(metaClass)
    {
    }
    bool check(const void* record, std::string* text) const override;

private:
    const MetaClassBase* metaClass_;
};

} // namespace detail

// A MaxSize rule for a text attribute.
detail::AttributeValidation_MaxSize<std::string>* MaxSize(uint64_t max);

} // namespace dato::mo
