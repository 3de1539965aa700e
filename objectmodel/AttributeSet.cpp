/*
 * Implements attribute masks whose bit positions are ordinals in the bound class. Comparison looks
 * at the bits alone, while printing and archiving go through the meta class to turn ordinals into
 * names or ids. Archives hold class and attribute ids instead of bit positions, so reading
 * resolves each id again to an ordinal of the class bound at that moment. Binding a class sets the
 * size of the mask and empties it, so it has to come before any bit is set.
 */
#include "objectmodel/AttributeSet.h"

#include "objectmodel/Archive.h"

#include <map>
#include <vector>

namespace dato::mo {

void AttributeSetBase::setMetaClass(const MetaClassBase* metaClass)
{
    metaClass_ = metaClass;
    // Clearing first makes resize() fill every position with zero; resize() alone would keep the
    // old bits. A null class leaves a mask of size zero.
    bits_.clear();
    bits_.resize(metaClass ? metaClass->attributeCount() : 0);
}

bool AttributeSetBase::equalMasks(const AttributeSetBase& a, const AttributeSetBase& b)
{
    // The class is not compared: masks of different classes are equal when the same ordinals are
    // set. The shorter mask counts as padded with zeros, so {0, 2} of size 3 equals {0, 2} of size
    // 5.
    if (a.bits_.size() == b.bits_.size())
        return a.bits_ == b.bits_;
    const Bits& shorter = a.bits_.size() < b.bits_.size() ? a.bits_ : b.bits_;
    const Bits& longer = a.bits_.size() < b.bits_.size() ? b.bits_ : a.bits_;
    for (size_t i = 0; i < longer.size(); ++i) {
        bool s = i < shorter.size() && shorter.test(i);
        if (s != longer.test(i))
            return false;
    }
    return true;
}

// Masks compare as unsigned numbers whose top bit is the highest ordinal;
// different sizes widen the shorter one with zeros.
bool AttributeSetBase::lessMasks(const AttributeSetBase& a, const AttributeSetBase& b)
{
    const size_t n = std::max(a.bits_.size(), b.bits_.size());
    // The highest differing ordinal decides, and test() returns false beyond a mask's size. For
    // {0, 1} against {2}, ordinal 2 is set only in the second, so the first is less (3 < 4).
    for (size_t i = n; i-- > 0;) {
        bool x = a.test(i);
        bool y = b.test(i);
        if (x != y)
            return y;
    }
    return false;
}

std::string AttributeSetBase::toString() const
{
    if (!metaClass_)
        return "<none>";
    std::string s = "AttributeSet<" + metaClass_->name() + "> [";
    bool first = true;
    for (size_t i = 0; i < bits_.size(); ++i) {
        if (!bits_.test(i))
            continue;
        // Ordinals the class chain cannot resolve are left out of the text.
        const MetaAttributeBase* m = metaClass_->findAttributeOnChain(static_cast<uint32_t>(i));
        if (!m)
            continue;
        if (!first)
            s += ',';
        s += m->name();
        first = false;
    }
    s += ']';
    return s;
}

void AttributeSetBase::writeToArchive(ar::Archiver& a) const
{
    a.writeRaw("AASB");
    const uint32_t classId = metaClass_ ? metaClass_->classId() : kNoClassId;
    if (a.isDelimited())
        a.writeDelimitedUInt32(classId, '|');
    else
        a.writeBinaryUInt32(classId);
    // The reader stops at this id as well when it was given no expected class, so nothing may
    // follow it.
    if (classId == kNoClassId)
        return;
    // Groups the ids under the class each meta attribute belongs to, since inherited attributes
    // carry the id of another class. The ordered map makes the output depend only on the mask,
    // with classes by rising id and attributes by rising ordinal.
    std::map<uint32_t, std::vector<uint32_t>> map;
    for (size_t i = 0; i < bits_.size(); ++i) {
        if (!bits_.test(i))
            continue;
        const MetaAttributeBase* m = metaClass_->findAttributeOnChain(static_cast<uint32_t>(i));
        if (m)
            map[m->metaClass()->classId()].push_back(m->attributeId());
    }
    if (a.isDelimited()) {
        a.writeByte('[');
        a.writeDelimitedSize(map.size(), '|');
        for (const auto& [cls, ids] : map) {
            a.writeByte('(');
            a.writeDelimitedUInt32(cls, '|');
            a.writeByte(',');
            a.writeByte('[');
            a.writeDelimitedSize(ids.size(), '|');
            for (uint32_t id : ids)
                a.writeDelimitedUInt32(id, '|');
            a.writeByte(']');
            a.writeByte(')');
        }
        a.writeByte(']');
    } else {
        // Class count, then for each class its id, its number of ids and the ids. One class 7 with
        // ids 1 and 3 gives 1, 7, 2, 1, 3; the delimited branch writes the same numbers between
        // brackets.
        a.writeBinarySize(map.size());
        for (const auto& [cls, ids] : map) {
            a.writeBinaryUInt32(cls);
            a.writeBinarySize(ids.size());
            for (uint32_t id : ids)
                a.writeBinaryUInt32(id);
        }
    }
}

void AttributeSetBase::readFromArchive(ar::Unarchiver& u, uint32_t expected)
{
    static const std::string kWhere = "readFromArchive";
    if (u.remaining() < 4)
        throw ar::UnarchiveError(u, kWhere + " -- for AttributeSet failed to read magic chars");
    std::string_view raw = u.input().substr(u.position(), 4);
    // Cut at the first NUL, so the error message below shows only the text before it.
    std::string magic(raw.substr(0, raw.find('\0')));
    u.skip(4);
    if (magic != "AASB")
        throw ar::UnarchiveError(u, kWhere + " -- for AttributeSet incorrect magic chars [" + magic + "]");
    uint32_t received = 0;
    bool ok = u.isDelimited() ? u.readDelimitedUInt32(received, '|') : u.readBinaryUInt32(received);
    if (!ok)
        throw ar::UnarchiveError(u, u.isDelimited() ? "failed to read delimited value" : "failed to read binary value",
                                 typeid(unsigned int));
    const MetaClassBase* found = nullptr;
    if (expected == kNoClassId) {
        if (received == kNoClassId) {
            setMetaClass(nullptr);
            return;
        }
        found = MetaClassRegistry::instance().findClass(received);
        if (!found)
            throw ar::UnarchiveError(u, kWhere + " -- for AttributeSet received class id not registered "
                                         + std::to_string(received));
    } else {
        // With an expected class the received id is not compared to it; whether the data fits is
        // decided below by the classes in the map.
        found = MetaClassRegistry::instance().findClass(expected);
        if (!found)
            throw ar::UnarchiveError(u, kWhere + " -- for AttributeSet expected class id not registered "
                                         + std::to_string(expected));
    }
    // The old bits are gone from here on: if reading the map throws, the mask stays bound to the
    // new class with no bit set.
    setMetaClass(found);
    std::map<uint32_t, std::vector<uint32_t>> map;
    u.readAttributeIdMap(map);
    bool related = false;
    for (const auto& [cls, ids] : map) {
        const MetaClassBase* k = found->findClassById(cls);
        // Unknown classes, and unknown ids below, are skipped, so an archive naming attributes
        // this class lacks can still load.
        if (!k)
            continue;
        // Set before the ids are looked at: one known class is enough, even if none of its ids
        // resolve.
        related = true;
        for (uint32_t id : ids) {
            const MetaAttributeBase* m = k->findAttributeById(id);
            if (!m)
                continue;
            // Checked here because dynamic_bitset::set() requires a position below the size.
            if (m->ordinal() >= bits_.size()) {
                if (logStream().isEnabled(1, 0)) {
                    logBuffer() += "AttributeSetBase<" + found->name() + ">: internal error -- ord larger than our bitset";
                    flushLogBuffer(1);
                }
                continue;
            }
            bits_.set(m->ordinal());
        }
    }
    if (!related)
        throw ar::UnarchiveError(u, kWhere
                                     + " -- found no relation between serialized AttributeSet data and expected class type "
                                     + std::to_string(expected));
}

} // namespace dato::mo
