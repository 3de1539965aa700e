// How each attribute value type clears, compares and archives.
#pragma once

#include "objectmodel/Archive.h"
#include "objectmodel/AttributeSet.h"

#include "config/OmniraVersion.h"
#include "connection/ManualProxyInfo.h"
#include "misc/Socket/src/NetworkInterface.h"
#include "misc/util/CGuid.h"
#include "misc/util/OpaqueType.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "router/RClusterNodeInfo.h"
#include "session/QuavGroupId.h"
#include "session/QuietMode.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

using PinnedInstallId = OpaqueType<int, PinnedInstallIdTag>;
using ByteList = std::vector<unsigned char>;
using NetworkInterfaceList = std::vector<net::NetworkInterface>;
using ClusterNodeList = std::vector<RClusterNodeInfo>;
using OptionalClusterNode = std::optional<RClusterNodeInfo>;

namespace dato::mo::vt {

// Being noreturn, the two error functions let a reader call them in its failure branch and then
// use its local as a value that was read.
[[noreturn]] void numberError(const ar::Unarchiver& u, const std::type_info& type);
[[noreturn]] void textError(const ar::Unarchiver& u);
// In the delimited form the archive escapes "|" and the backslash and ends the text with "|"; in
// the binary form it writes the length and then the raw bytes.
void writeText(ar::Archiver& a, std::string_view s);
void readText(ar::Unarchiver& u, std::string& s);
void writeCount(ar::Archiver& a, uint64_t n);
// Throws when no count can be read, so the caller may loop up to the result directly.
uint64_t readCount(ar::Unarchiver& u);
// Framing bytes of the delimited form; the reader takes one byte unchecked.
inline void frame(ar::Archiver& a, char c)
{
    // Does nothing for a binary archive, which lets writers call it without asking for the form
    // first.
    if (a.isDelimited())
        a.writeByte(static_cast<uint8_t>(c));
}
inline void unframe(ar::Unarchiver& u)
{
    // The byte is read only to move past it. Binary archives have no framing, so there nothing may
    // be skipped, or the next value would lose its first byte.
    if (u.isDelimited()) {
        uint8_t b;
        u.readByte(b);
    }
}
void writeInt32(ar::Archiver& a, int32_t v);
// The caller passes the type it wants named in the error: the general trait gives its own enum or
// integer type, the install id gives int.
int32_t readInt32(ar::Unarchiver& u, const std::type_info& type);

template <class V>
void releaseList(V& v)
{
    // Swapping with an empty temporary hands the old storage to that temporary, which frees it;
    // clear() would keep the capacity.
    V().swap(v);
}

} // namespace dato::mo::vt

namespace dato::mo {

// Integral and 32-bit enumeration values.
template <class V>
struct ValueTraits {
    // A type that has no specialization and is neither integral nor an enum stops the build here,
    // so a new value type needs its own ValueTraits.
    static_assert(std::is_integral_v<V> || std::is_enum_v<V>, "no archive form for this value type");
    // Says whether less gives a usable order. Among the traits here it is false for
    // ManualProxyInfo alone.
    static constexpr bool kOrdered = true;
    static V empty() { return V{}; }
    // A number or enum keeps its old value when cleared; the class types below go back to their
    // empty value or drop their content. Assign empty() where zero is needed.
    static void clear(V&) {}
    static bool equal(const V& a, const V& b) { return a == b; }
    static bool less(const V& a, const V& b)
    {
        // Enums compare as signed 32-bit numbers, the same view the archive takes of them. An
        // enumerator 0x80000001 counts as -2147483647 and so sorts before 0.
        if constexpr (std::is_enum_v<V>)
            return static_cast<int32_t>(a) < static_cast<int32_t>(b);
        else
            return a < b;
    }
    static void write(ar::Archiver& a, const V& v)
    {
        // Bool is integral as well, so it has to be picked out first; in the last branch its size
        // would fail the 4-byte assertion.
        if constexpr (std::is_same_v<V, bool>) {
            if (a.isDelimited())
                a.writeDelimitedByte(v ? 1 : 0, '|');
            else
                a.writeByte(v ? 1 : 0);
        } else if constexpr (sizeof(V) == 8 && std::is_signed_v<V>) {
            // Signed 64-bit values have their own calls, because the unsigned size calls below
            // have no place for a minus sign.
            if (a.isDelimited())
                a.writeDelimitedInt64(v, '|');
            else
                a.writeBinaryInt64(v);
        } else if constexpr (sizeof(V) == 8) {
            if (a.isDelimited())
                a.writeDelimitedSize(v, '|');
            else
                a.writeBinarySize(v);
        } else {
            // Integers and enums of 8 or 16 bits are refused at compile time as soon as write is
            // instantiated for them.
            static_assert(sizeof(V) == 4, "32-bit values only");
            // Unsigned values and enums travel through the signed form with their bits unchanged:
            // 0x80000001 is written as "-2147483647|".
            vt::writeInt32(a, static_cast<int32_t>(v));
        }
    }
    static void read(ar::Unarchiver& u, V& v)
    {
        if constexpr (std::is_same_v<V, bool>) {
            // Read into a local, so v changes only once the read has succeeded; the 64-bit
            // branches do the same.
            bool b;
            if (!(u.isDelimited() ? u.readDelimitedBool(b, '|') : u.readBinaryBool(b)))
                vt::numberError(u, typeid(bool));
            v = b;
        } else if constexpr (sizeof(V) == 8 && std::is_signed_v<V>) {
            int64_t x;
            if (!(u.isDelimited() ? u.readDelimitedInt64(x, '|') : u.readBinaryInt64(x)))
                vt::numberError(u, typeid(V));
            v = static_cast<V>(x);
        } else if constexpr (sizeof(V) == 8) {
            uint64_t x;
            if (!(u.isDelimited() ? u.readDelimitedSize(x, '|') : u.readBinarySize(x)))
                vt::numberError(u, typeid(V));
            v = static_cast<V>(x);
        } else {
            // The cast undoes the one in write: -2147483647 becomes 0x80000001 again for an
            // unsigned type or enum. Passing typeid(V) makes the error name the real type, not
            // int32_t.
            v = static_cast<V>(vt::readInt32(u, typeid(V)));
        }
    }
};

template <>
struct ValueTraits<std::string> {
    static constexpr bool kOrdered = true;
    static std::string empty() { return std::string(); }
    static void clear(std::string& v) { v.clear(); }
    static bool equal(const std::string& a, const std::string& b) { return a == b; }
    static bool less(const std::string& a, const std::string& b) { return a < b; }
    static void write(ar::Archiver& a, const std::string& v) { vt::writeText(a, v); }
    static void read(ar::Unarchiver& u, std::string& v)
    {
        // Read into a temporary and swapped in, so a failed read leaves v untouched.
        std::string s;
        vt::readText(u, s);
        v.swap(s);
    }
};

template <>
struct ValueTraits<clocks::Sec> {
    static constexpr bool kOrdered = true;
    static clocks::Sec empty() { return clocks::Sec(0); }
    static void clear(clocks::Sec& v) { v = clocks::Sec(0); }
    static bool equal(const clocks::Sec& a, const clocks::Sec& b) { return a == b; }
    static bool less(const clocks::Sec& a, const clocks::Sec& b) { return a < b; }
    static void write(ar::Archiver& a, const clocks::Sec& v)
    {
        // The plain number of seconds, signed 64-bit in both forms, so negative values keep their
        // sign.
        if (a.isDelimited())
            a.writeDelimitedInt64(v.value(), '|');
        else
            a.writeBinaryInt64(v.value());
    }
    static void read(ar::Unarchiver& u, clocks::Sec& v)
    {
        int64_t x;
        // The error names long because that is the type the number is cast to before it becomes a
        // Sec.
        if (!(u.isDelimited() ? u.readDelimitedInt64(x, '|') : u.readBinaryInt64(x)))
            vt::numberError(u, typeid(long));
        v = clocks::Sec(static_cast<long>(x));
    }
};

template <>
struct ValueTraits<ByteList> {
    static constexpr bool kOrdered = true;
    static ByteList empty() { return ByteList(); }
    // Gives the memory back as well as emptying the list, as the other vector types here do.
    static void clear(ByteList& v) { vt::releaseList(v); }
    static bool equal(const ByteList& a, const ByteList& b) { return a == b; }
    // Vector order: the first differing byte decides, and a list that is a prefix of another comes
    // first. {1, 200} is less than {2}.
    static bool less(const ByteList& a, const ByteList& b) { return a < b; }
    static void write(ar::Archiver& a, const ByteList& v);
    static void read(ar::Unarchiver& u, ByteList& v);
};

template <>
struct ValueTraits<StringMap> {
    static constexpr bool kOrdered = true;
    static StringMap empty() { return StringMap(); }
    static void clear(StringMap& v) { v.clear(); }
    static bool equal(const StringMap& a, const StringMap& b) { return a == b; }
    static bool less(const StringMap& a, const StringMap& b) { return a < b; }
    // Writes the number of entries and then each key with its value; the empty map is just a
    // framed count of 0.
    static void write(ar::Archiver& a, const StringMap& v);
    static void read(ar::Unarchiver& u, StringMap& v);
};

// Archived as its number alone, as an int; the id read is always set.
template <>
struct ValueTraits<PinnedInstallId> {
    static constexpr bool kOrdered = true;
    static PinnedInstallId empty() { return PinnedInstallId(); }
    // Goes back to the unset id, which is not the same as an id set to 0, although both archive as
    // 0.
    static void clear(PinnedInstallId& v) { v = PinnedInstallId(); }
    static bool equal(const PinnedInstallId& a, const PinnedInstallId& b) { return a == b; }
    static bool less(const PinnedInstallId& a, const PinnedInstallId& b) { return a < b; }
    static void write(ar::Archiver& a, const PinnedInstallId& v);
    static void read(ar::Unarchiver& u, PinnedInstallId& v);
};

template <>
struct ValueTraits<QuietMode> {
    static constexpr bool kOrdered = true;
    static QuietMode empty() { return QuietMode(); }
    static void clear(QuietMode& v) { v = QuietMode(); }
    static bool equal(const QuietMode& a, const QuietMode& b) { return a == b; }
    static bool less(const QuietMode& a, const QuietMode& b) { return a < b; }
    // Travels as text even where it looks like a number: mode 2 is "2|" delimited, but in binary
    // it is a length of 1 and the character 2, not the byte 02.
    static void write(ar::Archiver& a, const QuietMode& v) { vt::writeText(a, v.toString()); }
    static void read(ar::Unarchiver& u, QuietMode& v)
    {
        std::string s;
        vt::readText(u, s);
        // Built from the text only after readText has succeeded, so a throw there leaves the old
        // mode.
        v = QuietMode(s);
    }
};

template <>
struct ValueTraits<CGuid> {
    static constexpr bool kOrdered = true;
    static CGuid empty() { return CGuid(); }
    static void clear(CGuid& v) { v = CGuid(); }
    static bool equal(const CGuid& a, const CGuid& b) { return a == b; }
    static bool less(const CGuid& a, const CGuid& b) { return a < b; }
    // Archives carry the dashed 36-character form (the reader takes either).
    static void write(ar::Archiver& a, const CGuid& v) { vt::writeText(a, v.isNull() ? std::string() : v.toString()); }
    static void read(ar::Unarchiver& u, CGuid& v)
    {
        std::string s;
        vt::readText(u, s);
        // Empty text stands for the null guid, matching write, which sends no characters for it:
        // "|" delimited, the single byte 00 binary. Both sides have to keep this convention
        // together.
        v = s.empty() ? CGuid() : CGuid(s);
    }
};

template <>
struct ValueTraits<QuavGroupId> {
    static constexpr bool kOrdered = true;
    static QuavGroupId empty() { return QuavGroupId(); }
    static void clear(QuavGroupId& v) { v = QuavGroupId(); }
    static bool equal(const QuavGroupId& a, const QuavGroupId& b) { return a == b; }
    static bool less(const QuavGroupId& a, const QuavGroupId& b) { return a < b; }
    // The group id is carried as its own text and rebuilt from it, so what text() returns has to
    // be something the constructor in read accepts.
    static void write(ar::Archiver& a, const QuavGroupId& v) { vt::writeText(a, v.text()); }
    static void read(ar::Unarchiver& u, QuavGroupId& v)
    {
        std::string s;
        vt::readText(u, s);
        v = QuavGroupId(s);
    }
};

template <>
struct ValueTraits<OmniraVersion> {
    static constexpr bool kOrdered = true;
    static OmniraVersion empty() { return OmniraVersion(); }
    static void clear(OmniraVersion& v) { v = OmniraVersion(); }
    // Comparison goes through the named methods equals and lessThan, not through operators.
    static bool equal(const OmniraVersion& a, const OmniraVersion& b) { return a.equals(b); }
    static bool less(const OmniraVersion& a, const OmniraVersion& b) { return a.lessThan(b); }
    // The empty version is not written as empty text but as "unknown_version", which fromString
    // turns back into an empty version. A filled one looks like "9.1;2;2024-05;".
    static void write(ar::Archiver& a, const OmniraVersion& v) { vt::writeText(a, v.toString()); }
    static void read(ar::Unarchiver& u, OmniraVersion& v)
    {
        std::string s;
        vt::readText(u, s);
        v = OmniraVersion::fromString(s);
    }
};

// The password never enters an archive: archives end up in logs and in
// settings files.
template <>
struct ValueTraits<ManualProxyInfo> {
    // Proxies have no order. Code that sorts or ranks values by less must look at this flag first.
    static constexpr bool kOrdered = false;
    static ManualProxyInfo empty() { return ManualProxyInfo(); }
    static void clear(ManualProxyInfo& v) { v = ManualProxyInfo(); }
    static bool equal(const ManualProxyInfo& a, const ManualProxyInfo& b) { return a == b; }
    // Always false, so going by less any two proxies would pass for equivalent; use equal to tell
    // them apart.
    static bool less(const ManualProxyInfo&, const ManualProxyInfo&) { return false; }
    static void write(ar::Archiver& a, const ManualProxyInfo& v);
    // What is read has no password, so a proxy that goes through an archive and back has lost the
    // one it had.
    static void read(ar::Unarchiver& u, ManualProxyInfo& v);
};

template <>
struct ValueTraits<NetworkInterfaceList> {
    // With less going by counts, two different lists of two interfaces each are neither equal nor
    // less than one another. Do not take "neither is less" to mean equal.
    static constexpr bool kOrdered = true;
    static NetworkInterfaceList empty() { return NetworkInterfaceList(); }
    static void clear(NetworkInterfaceList& v) { vt::releaseList(v); }
    static bool equal(const NetworkInterfaceList& a, const NetworkInterfaceList& b)
    {
        // Left to the interface code's own list comparison in place of the vector's ==.
        return net::interfaceListsEqual(a, b);
    }
    // Interfaces have no order: only the counts decide.
    static bool less(const NetworkInterfaceList& a, const NetworkInterfaceList& b) { return a.size() < b.size(); }
    static void write(ar::Archiver& a, const NetworkInterfaceList& v);
    static void read(ar::Unarchiver& u, NetworkInterfaceList& v);
};

template <>
struct ValueTraits<ClusterNodeList> {
    static constexpr bool kOrdered = true;
    static ClusterNodeList empty() { return ClusterNodeList(); }
    // Frees the storage too; the node texts and the vector's buffer go with the temporary.
    static void clear(ClusterNodeList& v) { vt::releaseList(v); }
    static bool equal(const ClusterNodeList& a, const ClusterNodeList& b) { return a == b; }
    // Compared node by node in list order, so the same nodes in another sequence make a different
    // list.
    static bool less(const ClusterNodeList& a, const ClusterNodeList& b) { return a < b; }
    static void write(ar::Archiver& a, const ClusterNodeList& v);
    static void read(ar::Unarchiver& u, ClusterNodeList& v);
};

template <>
struct ValueTraits<OptionalClusterNode> {
    static constexpr bool kOrdered = true;
    static OptionalClusterNode empty() { return std::nullopt; }
    static void clear(OptionalClusterNode& v) { v.reset(); }
    static bool equal(const OptionalClusterNode& a, const OptionalClusterNode& b) { return a == b; }
    // The order of std::optional: no node comes before any node, and two empty values are equal,
    // with neither less than the other.
    static bool less(const OptionalClusterNode& a, const OptionalClusterNode& b) { return a < b; }
    static void write(ar::Archiver& a, const OptionalClusterNode& v);
    static void read(ar::Unarchiver& u, OptionalClusterNode& v);
};

template <class T, class B>
struct ValueTraits<AttributeSet<T, B>> {
    using V = AttributeSet<T, B>;
    // Masks of one class T are compared and archived through the untyped base, so this single
    // specialization serves each attribute class.
    static constexpr bool kOrdered = true;
    static V empty() { return V(); }
    // Replaced by a default-constructed set, the same value empty() gives.
    static void clear(V& v) { v = V(); }
    static bool equal(const V& a, const V& b) { return AttributeSetBase::equalMasks(a, b); }
    static bool less(const V& a, const V& b) { return AttributeSetBase::lessMasks(a, b); }
    static void write(ar::Archiver& a, const V& v) { v.writeToArchive(a); }
    // The class id of T goes along with the read, so T must provide staticMetaClass(). Reads of an
    // untyped mask pass kNoClassId in its place.
    static void read(ar::Unarchiver& u, V& v) { v.readFromArchive(u, T::staticMetaClass()->classId()); }
};

} // namespace dato::mo
