// Object archives: one section per class of the record's chain, from the
// most derived class to the root.
#include "objectmodel/Archive.h"
#include "objectmodel/Attribute.h"
#include "objectmodel/AttributeSet.h"
#include "objectmodel/MetaClass.h"

#include <stdexcept>

namespace dato::mo {

namespace {

[[noreturn]] void throwValueError(const ar::Unarchiver& u)
{
    throw ar::UnarchiveError(u, "failed to read delimited value");
}

void consumeByte(ar::Unarchiver& u)
{
    uint8_t b;
    u.readByte(b);
}

// A value whose attribute the reader does not know. The delimited forms are
// self-describing enough to be stepped over: a mask ("AASB" and its map), a
// framed list or map ("[" count, elements, "]") or one field.
void skipUnknownValue(ar::Unarchiver& u)
{
    std::string_view rest = u.input().substr(u.position());
    if (rest.substr(0, 4) == "AASB") {
        u.skip(4);
        uint32_t classId;
        if (!u.readDelimitedUInt32(classId, '|'))
            throwValueError(u);
        if (classId != kNoClassId) {
            std::map<uint32_t, std::vector<uint32_t>> ignored;
            u.readAttributeIdMap(ignored);
        }
        return;
    }
    // A count is written as digits; a field without one reads as 0, so the
    // digit tells a framed value from a text that begins with "[".
    if (rest.size() > 1 && rest[0] == '[' && rest[1] >= '0' && rest[1] <= '9') {
        consumeByte(u);
        uint64_t count;
        if (u.readDelimitedSize(count, '|')) {
            for (uint64_t i = 0; i < count; ++i) {
                if (u.peekByte(0) == '(') {
                    consumeByte(u);
                    if (!u.skipDelimitedField('|'))
                        throwValueError(u);
                    consumeByte(u);
                    if (!u.skipDelimitedField('|'))
                        throwValueError(u);
                    consumeByte(u);
                } else if (!u.skipDelimitedField('|')) {
                    throwValueError(u);
                }
            }
            consumeByte(u);
            return;
        }
        // Not a framed value: a text that begins with "[".
    }
    if (!u.skipDelimitedField('|'))
        throwValueError(u);
}

} // namespace

void MetaClassBase::writeToArchive(const MetaClassBase& metaClass, const void* record, ar::Archiver& a,
                                   const AttributeSetBase* mask)
{
    const MetaClassBase* start = &metaClass;
    if (mask) {
        if (!metaClass.chainContains(mask->metaClass())) {
            throw std::runtime_error(std::string("writeToArchive") + " -- could not find MetaClassBase ("
                                     + (mask->metaClass() ? mask->metaClass()->name() : std::string())
                                     + ") in given MetaClassBase's (" + metaClass.name() + ") inheritance chain");
        }
        start = mask->metaClass();
    }
    if (!a.isDelimited())
        return;
    for (const MetaClassBase* k = start; k; k = k->base_) {
        a.writeDelimitedString(k->name_, '|');
        a.writeDelimitedUInt32(k->classId_, '|');
        for (const auto& m : k->attributes_) {
            const AttributeBase* attr = m->attributeOf(record);
            if (!attr->isSet() || (mask && !mask->test(m->ordinal())))
                continue;
            a.writeDelimitedString(m->name(), '=');
            attr->archive(a);
        }
        a.writeByte('\t');
    }
}

void MetaClassBase::readFromArchive(const MetaClassBase& metaClass, void* record, ar::Unarchiver& u)
{
    if (!u.isDelimited())
        return;
    const MetaClassBase* k = &metaClass;
    std::string text;
    while (k) {
        if (!u.readDelimitedString(text, '|'))
            throw ar::UnarchiveError(u, "failed to read delimited string value", typeid(std::string));
        for (const auto& m : k->attributes_)
            m->attributeOf(record)->clear();
        uint32_t classId;
        if (!u.readDelimitedUInt32(classId, '|'))
            throw ar::UnarchiveError(u, "failed to read delimited value", typeid(unsigned int));
        const MetaClassBase* section = k->findClassById(classId);
        if (!section)
            return;
        k = section;
        while (u.peekByte(0) != '\t') {
            if (!u.readDelimitedString(text, '='))
                throw ar::UnarchiveError(u, "failed to read delimited string value", typeid(std::string));
            if (const MetaAttributeBase* m = k->findAttributeByName(text))
                m->attributeOf(record)->unarchive(u);
            else
                skipUnknownValue(u);
        }
        consumeByte(u);
        k = k->base_;
    }
}

} // namespace dato::mo
