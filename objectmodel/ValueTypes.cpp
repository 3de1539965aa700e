/*
 * Archives attribute values in two forms, delimited text and binary, asking the archive which form
 * it uses as each value is handled. The vt functions carry one text, count or 32-bit number and
 * turn a failed read into a thrown UnarchiveError, so the traits built on them pass no error codes
 * around. Lists and maps go out as a count followed by their items, with framing bytes in the
 * delimited form alone. Each read repeats the steps of its write in the same order, so a change to
 * one side needs the same change on the other.
 */
#include "objectmodel/ValueTypes.h"

namespace dato::mo {

namespace vt {

// The type is only named in the error text; it has no influence on how the number was parsed.
void numberError(const ar::Unarchiver& u, const std::type_info& type)
{
    throw ar::UnarchiveError(u, u.isDelimited() ? "failed to read delimited value" : "failed to read binary value",
                             type);
}

void textError(const ar::Unarchiver& u)
{
    throw ar::UnarchiveError(u,
                             u.isDelimited() ? "failed to read delimited string value"
                                             : "failed to read binary string value",
                             typeid(std::string));
}

void writeText(ar::Archiver& a, std::string_view s)
{
    if (a.isDelimited())
        a.writeDelimitedString(s, '|');
    else
        a.writeBinaryString(s);
}

void readText(ar::Unarchiver& u, std::string& s)
{
    // Callers use s without a check because a failed read leaves by exception.
    if (!(u.isDelimited() ? u.readDelimitedString(s, '|') : u.readBinaryString(s)))
        textError(u);
}

void writeCount(ar::Archiver& a, uint64_t n)
{
    // A count of 300 becomes "300|" in the delimited form and the bytes 82 2C in the binary one.
    if (a.isDelimited())
        a.writeDelimitedSize(n, '|');
    else
        a.writeBinarySize(n);
}

uint64_t readCount(ar::Unarchiver& u)
{
    // Left uninitialized on purpose of the flow below: numberError does not return, so the value
    // handed back was really read.
    uint64_t n;
    if (!(u.isDelimited() ? u.readDelimitedSize(n, '|') : u.readBinarySize(n)))
        numberError(u, typeid(unsigned long));
    return n;
}

void writeInt32(ar::Archiver& a, int32_t v)
{
    if (a.isDelimited())
        a.writeDelimitedInt32(v, '|');
    else
        a.writeBinaryInt32(v);
}

int32_t readInt32(ar::Unarchiver& u, const std::type_info& type)
{
    int32_t x;
    if (!(u.isDelimited() ? u.readDelimitedInt32(x, '|') : u.readBinaryInt32(x)))
        numberError(u, type);
    return x;
}

} // namespace vt

void ValueTraits<ByteList>::write(ar::Archiver& a, const ByteList& v)
{
    vt::frame(a, '[');
    // The count goes first because the reader loops by it and does not look for the closing
    // bracket. Bytes 1 and 200 give "[2|1|200|]" delimited and 02 01 81 48 binary, 200 being 1*128
    // + 72.
    vt::writeCount(a, v.size());
    for (unsigned char b : v) {
        if (a.isDelimited())
            a.writeDelimitedUInt8(b, '|');
        else
            a.writeBinaryUInt8(b);
    }
    vt::frame(a, ']');
}

void ValueTraits<ByteList>::read(ar::Unarchiver& u, ByteList& v)
{
    // Cleared before the first read, so a throw midway leaves the bytes read so far and none of
    // the old ones.
    v.clear();
    vt::unframe(u);
    const uint64_t n = vt::readCount(u);
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t b;
        if (!(u.isDelimited() ? u.readDelimitedUInt8(b, '|') : u.readBinaryUInt8(b)))
            vt::numberError(u, typeid(unsigned char));
        v.push_back(b);
    }
    vt::unframe(u);
}

void ValueTraits<StringMap>::write(ar::Archiver& a, const StringMap& v)
{
    vt::frame(a, '[');
    vt::writeCount(a, v.size());
    for (const auto& [key, value] : v) {
        // An entry a=x becomes "(a|,x|)": writeText ends each text with its own delimiter, and the
        // framing bytes come on top of that.
        vt::frame(a, '(');
        vt::writeText(a, key);
        vt::frame(a, ',');
        vt::writeText(a, value);
        vt::frame(a, ')');
    }
    vt::frame(a, ']');
}

void ValueTraits<StringMap>::read(ar::Unarchiver& u, StringMap& v)
{
    v.clear();
    vt::unframe(u);
    const uint64_t n = vt::readCount(u);
    std::string key;
    std::string value;
    for (uint64_t i = 0; i < n; ++i) {
        // The three unframe calls in this loop step over the opening parenthesis, the comma and
        // the closing parenthesis; dropping one would shift each later read by a byte.
        vt::unframe(u);
        vt::readText(u, key);
        vt::unframe(u);
        vt::readText(u, value);
        vt::unframe(u);
        v.emplace(key, value); // a repeated key keeps its first value
    }
    vt::unframe(u);
}

void ValueTraits<PinnedInstallId>::write(ar::Archiver& a, const PinnedInstallId& v)
{
    // Peers know no unset id: an unset one writes its number (0 unless a
    // number was kept), and whether it was set stays with the attribute.
    vt::writeInt32(a, v.value());
}

void ValueTraits<PinnedInstallId>::read(ar::Unarchiver& u, PinnedInstallId& v)
{
    // An unset id written as 0 comes back as a set 0.
    v = PinnedInstallId(vt::readInt32(u, typeid(int)));
}

void ValueTraits<ManualProxyInfo>::write(ar::Archiver& a, const ManualProxyInfo& v)
{
    StringMap m = v.toMap();
    // Only the map copy loses the entry; v keeps its password.
    m.erase("pw");
    vt::writeText(a, mapToEscapedString(m));
}

void ValueTraits<ManualProxyInfo>::read(ar::Unarchiver& u, ManualProxyInfo& v)
{
    std::string s;
    vt::readText(u, s);
    StringMap m;
    escapedStringToMap(s, m);
    // Dropped on reading too, so a text that does carry the entry still yields a proxy without it.
    m.erase("pw");
    v = ManualProxyInfo::fromMap(m);
}

namespace vt {
// A list whose items travel as their own text forms.
template <class List, class ToText>
void writeTextList(ar::Archiver& a, const List& v, ToText toText)
{
    frame(a, '[');
    writeCount(a, v.size());
    // toText need not care about the delimiter, since writeText escapes it: a node text holding
    // "b|c" goes out as "b\|c".
    for (const auto& item : v)
        writeText(a, toText(item));
    frame(a, ']');
}

template <class List, class FromText>
void readTextList(ar::Unarchiver& u, List& v, FromText fromText)
{
    v.clear();
    unframe(u);
    const uint64_t n = readCount(u);
    std::string s;
    for (uint64_t i = 0; i < n; ++i) {
        readText(u, s);
        // A fresh item for each text, so no field is carried over from the item before.
        typename List::value_type item;
        fromText(s, item);
        v.push_back(std::move(item));
    }
    unframe(u);
}
} // namespace vt

void ValueTraits<NetworkInterfaceList>::write(ar::Archiver& a, const NetworkInterfaceList& v)
{
    vt::writeTextList(a, v, [](const net::NetworkInterface& i) { return net::serializeInterface(i); });
}

void ValueTraits<NetworkInterfaceList>::read(ar::Unarchiver& u, NetworkInterfaceList& v)
{
    vt::readTextList(u, v, [](const std::string& s, net::NetworkInterface& i) { net::deserializeInterface(s, i); });
}

void ValueTraits<ClusterNodeList>::write(ar::Archiver& a, const ClusterNodeList& v)
{
    vt::writeTextList(a, v, [](const RClusterNodeInfo& n) { return RClusterNodeInfo::serialize(n); });
}

void ValueTraits<ClusterNodeList>::read(ar::Unarchiver& u, ClusterNodeList& v)
{
    vt::readTextList(u, v, [](const std::string& s, RClusterNodeInfo& n) { n.deserialize(s); });
}

void ValueTraits<OptionalClusterNode>::write(ar::Archiver& a, const OptionalClusterNode& v)
{
    // The flag tells the reader whether a node text follows; an empty optional is just "0|" or the
    // byte 00.
    if (a.isDelimited())
        a.writeDelimitedByte(v ? 1 : 0, '|');
    else
        a.writeByte(v ? 1 : 0);
    if (v)
        vt::writeText(a, RClusterNodeInfo::serialize(*v));
}

void ValueTraits<OptionalClusterNode>::read(ar::Unarchiver& u, OptionalClusterNode& v)
{
    bool present;
    if (!(u.isDelimited() ? u.readDelimitedBool(present, '|') : u.readBinaryBool(present)))
        throw ar::UnarchiveError(u,
                                 u.isDelimited() ? "failed to read delimited std::optional indicator value"
                                                 : "failed to read binary std::optional indicator value",
                                 typeid(RClusterNodeInfo));
    if (!present) {
        // The target may still hold a node from before, and no text follows a 0 flag.
        v.reset();
        return;
    }
    std::string s;
    vt::readText(u, s);
    // Filled as a local and moved in last, so a throw from readText leaves v as it was.
    RClusterNodeInfo node;
    node.deserialize(s);
    v = std::move(node);
}

} // namespace dato::mo
