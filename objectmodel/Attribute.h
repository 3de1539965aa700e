// Attributes: one typed value of a record with its is-set and modified flags.
#pragma once

#include "objectmodel/Archive.h"
#include "objectmodel/MetaClass.h"
#include "objectmodel/Validation.h"
#include "objectmodel/ValueTypes.h"

#include <boost/any.hpp>

#include <string>
#include <typeinfo>
#include <utility>

namespace dato::mo {

// Comparison codes of compareAny.
enum CompareOp { kCmpNever = 0, kCmpEq = 1, kCmpNe = 2, kCmpGt = 3, kCmpGe = 4, kCmpLt = 5, kCmpLe = 6 };
// Text-match codes of matchText.
enum MatchOp { kMatchContains = 1, kMatchStartsWith = 2, kMatchEndsWith = 3 };

// Type-erased face of an attribute: callers can read, compare, copy and archive a value without
// knowing its type. The meta attribute is optional; it supplies the validator and, in
// Attribute<V>, the default. It is a plain pointer that is never deleted here, so it must outlive
// the attribute.
class AttributeBase {
public:
    AttributeBase() = default;
    // modified_ is left out on purpose of the list and takes its initializer, so a copy starts as
    // modified whatever the source says.
    AttributeBase(const AttributeBase& other)
        : meta_(other.meta_)
        , set_(other.set_)
    {
    }
    // Assigning through the base would leave the typed value behind; assign() dispatches to the
    // derived class instead.
    AttributeBase& operator=(const AttributeBase&) = delete;
    virtual ~AttributeBase() = default;

    virtual AttributeBase& assign(const AttributeBase& other) = 0;
    virtual void clear() = 0;
    virtual void applyDefault() = 0;
    virtual bool isSet() const { return set_; }
    virtual boost::any getAny() const = 0;
    virtual void getAny(boost::any& out) const = 0;
    virtual void setAny(const boost::any& value) = 0;
    virtual bool compareAny(int op, const boost::any& value) const = 0;
    virtual bool matchText(int, const boost::any&) const { return false; }
    virtual bool validate(std::string* text) const
    {
        // Without a meta attribute or a validator every value passes, and the text is emptied so
        // that no message from an earlier check remains.
        const AttributeValidatorBase* v = meta_ ? meta_->validator() : nullptr;
        if (!v) {
            if (text)
                text->clear();
            return true;
        }
        return v->validate(*this, text);
    }
    virtual void setModified(bool modified) { modified_ = modified; }
    virtual void copyFrom(const AttributeBase& other, bool useDefault) = 0;
    virtual void archive(ar::Archiver& archiver) const = 0;
    virtual void unarchive(ar::Unarchiver& unarchiver) = 0;

    bool isModified() const { return modified_; }
    const MetaAttributeBase* metaAttribute() const { return meta_; }
    void setMetaAttribute(const MetaAttributeBase* meta) { meta_ = meta; }
    const std::string& name() const;

protected:
    const MetaAttributeBase* meta_ = nullptr;
    bool set_ = false;
    // Starts true. Setting, clearing or copying a value in Attribute<V> does not touch this flag;
    // it changes through setModified().
    bool modified_ = true;
};

// Adds the typed default to the meta data and archives loose values of type V that sit in an any
// rather than in an attribute.
template <class V>
class MetaAttribute : public MetaAttributeBase {
public:
    MetaAttribute(MetaClassBase* metaClass, std::string name, uint32_t id, uint32_t ordinal,
                  AttributeValidatorBase* validator, Accessor accessor, V defaultValue,
                  std::string description = std::string())
        : MetaAttributeBase(metaClass, typeid(V), std::move(name), id, ordinal, validator, accessor,
                            std::move(description))
        , default_(std::move(defaultValue))
    {
    }

    const V& defaultValue() const { return default_; }

    void archiveAny(ar::Archiver& archiver, const boost::any& value) const override
    {
        // The cast throws boost::bad_any_cast when the any is empty or holds another type than
        // exactly V.
        ValueTraits<V>::write(archiver, boost::any_cast<const V&>(value));
    }
    boost::any unarchiveAny(ar::Unarchiver& unarchiver) const override
    {
        V v = ValueTraits<V>::empty();
        ValueTraits<V>::read(unarchiver, v);
        return boost::any(std::move(v));
    }

private:
    V default_;
};

// Keeps value_ and set_ apart: value_ counts only while set_ is true, and get() falls back to the
// default otherwise. Code that needs the effective value must use get(), not storedValue().
template <class V>
class Attribute : public AttributeBase {
public:
    using value_type = V;

    Attribute()
        : value_(ValueTraits<V>::empty())
    {
    }
    // The copy is modified; its value is taken only when the source is set.
    Attribute(const Attribute& other)
        : AttributeBase(other)
        , value_(other.set_ ? other.value_ : ValueTraits<V>::empty())
    {
        modified_ = true;
    }
    Attribute& operator=(const Attribute& other)
    {
        // An unset source only drops the flag: the old value_ stays in place and storedValue()
        // still returns it, while get() yields the default. The meta attribute and modified_ are
        // not assigned.
        if (this != &other) {
            set_ = other.set_;
            if (other.set_)
                value_ = other.value_;
        }
        return *this;
    }

    // The effective value: the value while set, else the default.
    const V& get() const { return set_ ? value_ : defaultValue(); }
    void set(V value)
    {
        value_ = std::move(value);
        set_ = true;
    }
    // For writing in place: an unset attribute first takes its default.
    V& mutableValue()
    {
        if (!set_) {
            value_ = defaultValue();
            set_ = true;
        }
        return value_;
    }
    const V& storedValue() const { return value_; }
    const V& defaultValue() const
    {
        // The cast gives null for a missing meta attribute and for one of another value type; both
        // fall back to a shared empty value. That value is static because a reference to it is
        // returned.
        if (const auto* m = dynamic_cast<const MetaAttribute<V>*>(meta_))
            return m->defaultValue();
        static const V kEmpty = ValueTraits<V>::empty();
        return kEmpty;
    }

    AttributeBase& assign(const AttributeBase& other) override
    {
        // Throws std::bad_cast when the other attribute holds a different value type.
        const Attribute& o = dynamic_cast<const Attribute&>(other);
        return *this = o;
    }
    void clear() override
    {
        set_ = false;
        ValueTraits<V>::clear(value_);
    }
    void applyDefault() override
    {
        if (!set_) {
            value_ = defaultValue();
            set_ = true;
        }
    }
    boost::any getAny() const override { return boost::any(get()); }
    void getAny(boost::any& out) const override { out = get(); }
    void setAny(const boost::any& value) override
    {
        // An empty any means "unset". Any other any must hold exactly V: for a std::string
        // attribute, one built from a string literal throws boost::bad_any_cast. The cast runs
        // before set(), so the attribute is then unchanged.
        if (value.empty()) {
            clear();
            return;
        }
        set(boost::any_cast<const V&>(value));
    }
    // Kept out of line: inlined next to an any of another type, GCC 12 warns
    // about the branch it cannot take.
    [[gnu::noinline]] bool compareAny(int op, const boost::any& value) const override
    {
        // Types must match exactly, without conversion. A mismatch is false for every code, so
        // kCmpNe is false too and is not the opposite of kCmpEq here.
        if (value.empty() || value.type() != typeid(V))
            return false;
        // Skips boost's own type check, so it relies on the test above.
        const V* right = boost::unsafe_any_cast<V>(&value);
        const V& left = get();
        switch (op) {
        case kCmpEq:
            return ValueTraits<V>::equal(left, *right);
        case kCmpNe:
            return !ValueTraits<V>::equal(left, *right);
        case kCmpGt:
            // All four order codes are built from less(), with the operands swapped for kCmpGt and
            // kCmpLe: 5 > 3 is asked as less(3, 5). Types that are not kOrdered answer false to
            // each of them.
            return ValueTraits<V>::kOrdered && ValueTraits<V>::less(*right, left);
        case kCmpGe:
            return ValueTraits<V>::kOrdered && !ValueTraits<V>::less(left, *right);
        case kCmpLt:
            return ValueTraits<V>::kOrdered && ValueTraits<V>::less(left, *right);
        case kCmpLe:
            return ValueTraits<V>::kOrdered && !ValueTraits<V>::less(*right, left);
        default:
            return false;
        }
    }
    [[gnu::noinline]] bool matchText(int op, const boost::any& value) const override
    {
        if constexpr (std::is_same_v<V, std::string>) {
            if (value.empty() || value.type() != typeid(std::string))
                return false;
            const std::string* right = boost::unsafe_any_cast<std::string>(&value);
            // Matches against the effective value, so an unset attribute is matched by its
            // default.
            const std::string& left = get();
            switch (op) {
            case kMatchContains:
                return right->empty() || left.find(*right) != std::string::npos;
            case kMatchStartsWith:
                return left.compare(0, right->size(), *right) == 0 && left.size() >= right->size();
            case kMatchEndsWith:
                // The size test must come first: the subtraction is unsigned and would wrap for a
                // longer pattern, making compare() throw. For "report" and "port" it compares from
                // 6 - 4 = 2.
                return left.size() >= right->size()
                    && left.compare(left.size() - right->size(), right->size(), *right) == 0;
            default:
                return false;
            }
        } else {
            (void)op;
            (void)value;
            return false;
        }
    }
    void copyFrom(const AttributeBase& other, bool useDefault) override
    {
        // Unlike operator=, an unset source also empties the stored value here. With useDefault
        // the target then takes its own default, not the source's, and counts as set. If the
        // target's default is 9, get() returns 9 either way and only isSet() differs.
        const Attribute& o = dynamic_cast<const Attribute&>(other);
        if (o.set_) {
            value_ = o.value_;
            set_ = true;
            return;
        }
        clear();
        if (useDefault)
            applyDefault();
    }
    // Writes the effective value without the set flag, so an unset attribute is archived as its
    // default and comes back as set.
    void archive(ar::Archiver& archiver) const override { ValueTraits<V>::write(archiver, get()); }
    void unarchive(ar::Unarchiver& unarchiver) override
    {
        ValueTraits<V>::read(unarchiver, value_);
        // Reached only when the read did not throw; after a failed read the flag keeps its former
        // state.
        set_ = true;
    }

private:
    V value_;
};

} // namespace dato::mo
