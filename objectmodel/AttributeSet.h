// Attribute masks: one bit per attribute of a record's class chain, by ordinal.
#pragma once

#include "objectmodel/MetaClass.h"

#include <boost/dynamic_bitset.hpp>

#include <cstdint>
#include <string>

namespace dato::ar {
class Archiver;
class Unarchiver;
} // namespace dato::ar

namespace dato::mo {

class AttributeSetBase {
public:
    using Bits = boost::dynamic_bitset<uint64_t>;

    explicit AttributeSetBase(const MetaClassBase* metaClass = nullptr) { setMetaClass(metaClass); }
    virtual ~AttributeSetBase() = default;
    AttributeSetBase(const AttributeSetBase&) = default;
    AttributeSetBase& operator=(const AttributeSetBase&) = default;

    // Binds the mask and clears every bit.
    void setMetaClass(const MetaClassBase* metaClass);
    const MetaClassBase* metaClass() const { return metaClass_; }
    size_t size() const { return bits_.size(); }

    bool test(size_t ordinal) const { return ordinal < bits_.size() && bits_.test(ordinal); }
    // Ordinals beyond the size are ignored.
    void set(size_t ordinal, bool value = true)
    {
        if (ordinal < bits_.size())
            bits_.set(ordinal, value);
    }
    void reset() { bits_.reset(); }
    void setAll() { bits_.set(); }
    bool none() const { return bits_.none(); }
    size_t count() const { return bits_.count(); }
    const Bits& bits() const { return bits_; }

    static bool equalMasks(const AttributeSetBase& a, const AttributeSetBase& b);
    static bool lessMasks(const AttributeSetBase& a, const AttributeSetBase& b);
    // "AttributeSet<Class> [a,b]" or "<none>".
    std::string toString() const;

    // "AASB", the class id and, for a bound mask, the map of selected ids.
    void writeToArchive(ar::Archiver& archiver) const;
    // Fills the mask; expectedClassId kNoClassId takes the class the archive names.
    void readFromArchive(ar::Unarchiver& unarchiver, uint32_t expectedClassId);

    friend bool operator==(const AttributeSetBase& a, const AttributeSetBase& b) { return equalMasks(a, b); }
    friend bool operator!=(const AttributeSetBase& a, const AttributeSetBase& b) { return !equalMasks(a, b); }
    friend bool operator<(const AttributeSetBase& a, const AttributeSetBase& b) { return lessMasks(a, b); }

private:
    const MetaClassBase* metaClass_ = nullptr;
    Bits bits_;
};

// The typed mask of record T whose base record's mask type is Base.
template <class T, class Base>
class AttributeSet : public Base {
public:
    AttributeSet()
        : Base(T::staticMetaClass())
    {
    }
    explicit AttributeSet(const MetaClassBase* metaClass)
        : Base(metaClass)
    {
    }
    // Every attribute selected.
    static AttributeSet full()
    {
        AttributeSet s;
        s.setAll();
        return s;
    }
};

} // namespace dato::mo
