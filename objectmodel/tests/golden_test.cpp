// Archive bytes of the documented examples, text and binary, in one table:
// each row is written, compared byte for byte and read back.
#include "objectmodel/tests/test_util.h"
#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/PinnedClientConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <type_traits>

using namespace dato::mo;
using dato::ar::Archiver;
using dato::ar::Unarchiver;
using objtest::bytes;
using objtest::hex;

namespace {

// The functions get an archive of either form and must handle both, since one row is run once as
// text and once as binary.
struct Row {
    std::string what;
    std::function<void(Archiver&)> write;
    // Gets the expected bytes, not the ones just written.
    std::function<bool(Unarchiver&)> readsBack;
    // Without a value the form is skipped for this row; an empty string is still a check, that
    // nothing follows the header.
    std::optional<std::string> delimited; // body after "|L"
    std::optional<std::string> binary;    // body after "|B"
};

// `readsAs`: what the value reads back as, when that is not the value itself.
template <class V>
Row value(std::string what, V v, std::optional<std::string> d, std::optional<std::string> b,
          std::type_identity_t<std::optional<V>> readsAs = std::nullopt)
{
    // Because readsAs is kept out of template deduction, a row can pass a plain V for it, as the
    // unset install id does with PinnedInstallId(0).
    const V expected = readsAs ? *readsAs : v;
    return Row{std::move(what), [v](Archiver& a) { ValueTraits<V>::write(a, v); },
               [expected](Unarchiver& u) {
                   // Reading starts from the empty value, and the result is judged by the trait's
                   // own equal, so that function is exercised as well.
                   V back = ValueTraits<V>::empty();
                   ValueTraits<V>::read(u, back);
                   return ValueTraits<V>::equal(back, expected);
               },
               std::move(d), std::move(b)};
}

template <class N>
Row number(std::string what, N v, std::optional<std::string> d, std::optional<std::string> b,
           void (Archiver::*writeD)(N, char), bool (Unarchiver::*readD)(N&, char), void (Archiver::*writeB)(N),
           bool (Unarchiver::*readB)(N&))
{
    // Calls the archive's number functions directly through the member pointers. Going through
    // ValueTraits would not do for uint32_t, which it sends through the signed 32-bit calls.
    return Row{std::move(what),
               [=](Archiver& a) { a.isDelimited() ? (a.*writeD)(v, '|') : (a.*writeB)(v); },
               [=](Unarchiver& u) {
                   // Both conditions count: the read has to report success and give the same
                   // number.
                   N back{};
                   return (u.isDelimited() ? (u.*readD)(back, '|') : (u.*readB)(back)) && back == v;
               },
               std::move(d), std::move(b)};
}

// The IPv4 interface of the documented record text.
net::NetworkInterface exampleInterface()
{
    // Each field set here shows up in kInterfaceText, so the two must be changed together.
    net::NetworkInterface nic;
    nic.name = "eth0";
    nic.address = {192, 168, 1, 20};
    nic.broadcast = {192, 168, 1, 255};
    nic.prefixLength = 24;
    nic.subnet = {192, 168, 1, 0};
    nic.hardwareAddress = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x70};
    nic.gatewayAddress = {192, 168, 1, 1};
    nic.gatewayHardwareAddress = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    return nic;
}
// The keys stand in alphabetical order, not in the order the fields are set above: gw_hw is the
// gateway's hardware address, ip_hw the interface's own, ip_pf the prefix length and ip_sn the
// subnet.
const std::string kInterfaceText =
    "gw_hw=00:1a:2b:3c:4d:5e;gw_ip=192.168.1.1;ip_ad=192.168.1.20;ip_bc=192.168.1.255;ip_hw=00:1a:2b:3c:4d:70;"
    "ip_nm=eth0;ip_pf=24;ip_sn=192.168.1.0";

RClusterNodeInfo exampleNode(int32_t id, std::string host)
{
    // isMaster is not set here, yet the expected texts contain isMaster=0, so the node text
    // includes fields left at their defaults.
    RClusterNodeInfo node;
    node.nodeID = static_cast<uint32_t>(id);
    node.isEnabled = true;
    node.canonicalHostname = std::move(host);
    node.port = 443;
    // Negative, so the rows also cover a minus sign in the node text.
    node.timezoneOffset = -3600;
    return node;
}

ManualProxyInfo exampleProxy(ManualProxyInfo::Kind kind, std::string host, uint16_t port, std::string user,
                             std::string password)
{
    ManualProxyInfo p;
    p.kind = kind;
    p.host = std::move(host);
    p.port = port;
    p.user = std::move(user);
    // A password given here would not come back, as the trait drops it on the way out and on the
    // way in; the rows below pass none.
    p.password = std::move(password);
    return p;
}

// A binary text value: its length as a base-128 number (one or two bytes for
// the texts here) and the bytes.
std::string binText(const std::string& text)
{
    // Up to 127 the length is one byte. A text of 130 bytes gets 81 02, that is 1*128 + 2. Two
    // bytes reach 16383; a longer text would need a third, which this helper does not build.
    const size_t n = text.size();
    if (n < 0x80)
        return bytes({static_cast<uint8_t>(n)}) + text;
    return bytes({static_cast<uint8_t>(0x80 | (n >> 7)), static_cast<uint8_t>(n & 0x7f)}) + text;
}

wire::PinnedClientMask exampleMask()
{
    // Bits are numbered across the classes while the archive stores ids per class. QuavItem's ids
    // start at bit 0 and PinnedClient's at bit 19, so these three bits become ids 1 and 3 under
    // class 1150 and id 1 under class 1151.
    wire::PinnedClientMask m;
    m.set(0);  // QuavItem id 1
    m.set(2);  // QuavItem id 3
    m.set(19); // PinnedClient id 1
    return m;
}

std::vector<Row> rows()
{
    using A = Archiver;
    using U = Unarchiver;
    // The text x|y\z holds both characters the delimited form has to escape. The binary form puts
    // its length, 5, in front and copies it unchanged.
    const std::string text5 = bytes({0x78, 0x7C, 0x79, 0x5C, 0x7A});
    return {
        Row{"escaped text",
            [text5](A& a) { a.isDelimited() ? a.writeDelimitedString(text5, '|') : a.writeBinaryString(text5); },
            [text5](U& u) {
                // Uses the archive's own text functions, so this row checks escaping without any
                // trait in between.
                std::string s;
                return (u.isDelimited() ? u.readDelimitedString(s, '|') : u.readBinaryString(s)) && s == text5;
            },
            bytes({0x78, 0x5C, 0x7C, 0x79, 0x5C, 0x5C, 0x7A, 0x7C}), bytes({0x05}) + text5},
        number<uint64_t>("127", 127, "127|", bytes({0x7F}), &A::writeDelimitedSize, &U::readDelimitedSize,
                         &A::writeBinarySize, &U::readBinarySize),
        number<uint64_t>("128", 128, "128|", bytes({0x81, 0x00}), &A::writeDelimitedSize, &U::readDelimitedSize,
                         &A::writeBinarySize, &U::readBinarySize),
        number<uint64_t>("300", 300, "300|", bytes({0x82, 0x2C}), &A::writeDelimitedSize, &U::readDelimitedSize,
                         &A::writeBinarySize, &U::readBinarySize),
        number<uint32_t>("1151", 1151, "1151|", bytes({0x88, 0x7F}), &A::writeDelimitedUInt32,
                         &U::readDelimitedUInt32, &A::writeBinaryUInt32, &U::readBinaryUInt32),
        number<int32_t>("int32 -1", -1, "-1|", bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), &A::writeDelimitedInt32,
                        &U::readDelimitedInt32, &A::writeBinaryInt32, &U::readBinaryInt32),
        number<int64_t>("int64 -1", -1, "-1|", bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
                        &A::writeDelimitedInt64, &U::readDelimitedInt64, &A::writeBinaryInt64, &U::readBinaryInt64),
        number<uint64_t>("zero", 0, "0|", bytes({0x00}), &A::writeDelimitedSize, &U::readDelimitedSize,
                         &A::writeBinarySize, &U::readBinarySize),
        value("bytes 1 and 200", ByteList{1, 200}, "[2|1|200|]", bytes({0x02, 0x01, 0x81, 0x48})),
        value("empty list", NetworkInterfaceList{}, "[0|]", bytes({0x00})),
        value("text map", StringMap{{"a", "x"}, {"b", "y"}}, "[2|(a|,x|)(b|,y|)]",
              bytes({0x02, 0x01, 'a', 0x01, 'x', 0x01, 'b', 0x01, 'y'})),
        value("no cluster node", OptionalClusterNode{}, "0|", bytes({0x00})),
        value("bool true", true, "1|", bytes({0x01})),
        value("quiet mode 2", QuietMode(2), "2|", bytes({0x01, '2'})),
        value("all-zero guid", CGuid(), "|", bytes({0x00})),
        value("version", OmniraVersion("9.1", "2", "2024-05"), "9.1;2;2024-05;|", binText("9.1;2;2024-05;")),
        value("empty version", OmniraVersion(), "unknown_version|", binText("unknown_version")),
        value("no proxy", ManualProxyInfo(), "|", bytes({0x00})),
        // The map escapes the user's ";", and the archive escapes that
        // backslash and the "|" once more. The password is never archived.
        value("http proxy with a user", exampleProxy(ManualProxyInfo::kHttp, "proxy.example", 3128, "u|1;x", ""),
              "pl=proxy.example:3128;pu=u\\|1\\\\;x|", binText("pl=proxy.example:3128;pu=u|1\\;x")),
        value("direct", exampleProxy(ManualProxyInfo::kDirect, "", 0, "", ""), "pl=direct://|",
              binText("pl=direct://")),
        value("interface list", NetworkInterfaceList{exampleInterface()}, "[1|" + kInterfaceText + "|]",
              bytes({0x01}) + binText(kInterfaceText)),
        value("cluster nodes", ClusterNodeList{exampleNode(7, "node7.example"), exampleNode(8, "a;b|c")},
              "[2|canonicalHostname=node7.example;isEnabled=1;isMaster=0;nodeID=7;port=443;timezoneOffset=-3600|"
              "canonicalHostname=a\\\\;b\\|c;isEnabled=1;isMaster=0;nodeID=8;port=443;timezoneOffset=-3600|]",
              bytes({0x02}) + binText("canonicalHostname=node7.example;isEnabled=1;isMaster=0;nodeID=7;port=443;timezoneOffset=-3600") +
                  binText("canonicalHostname=a\\;b|c;isEnabled=1;isMaster=0;nodeID=8;port=443;timezoneOffset=-3600")),
        value("one cluster node", OptionalClusterNode(exampleNode(7, "node7.example")),
              "1|canonicalHostname=node7.example;isEnabled=1;isMaster=0;nodeID=7;port=443;timezoneOffset=-3600|",
              bytes({0x01}) + binText("canonicalHostname=node7.example;isEnabled=1;isMaster=0;nodeID=7;port=443;timezoneOffset=-3600")),
        value("guid", CGuid("0F1E2D3C4B5A69788796A5B4C3D2E1F0"), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|",
              bytes({36}) + "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
        value("unset install id", PinnedInstallId(), "0|", bytes({0x00}), PinnedInstallId(0)),
        value("install id 5", PinnedInstallId(5), "5|", bytes({0x05})),
        value("os type bits with the top bit", CEnvironment::OSTypeValue(0x80000001u), "-2147483647|",
              bytes({0x88, 0x80, 0x80, 0x80, 0x01})),
        value("mask of the example", exampleMask(), "AASB1151|[2|(1150|,[2|1|3|])(1151|,[1|1|])]",
              "AASB" + bytes({0x88, 0x7F, 0x02, 0x88, 0x7E, 0x02, 0x01, 0x03, 0x88, 0x7F, 0x01, 0x01})),
        Row{"unbound mask", [](A& a) { AttributeSetBase().writeToArchive(a); },
            [](U& u) {
                // Starts out bound to a class, so a null metaClass() afterwards proves that
                // reading an unbound mask removes the binding. The stored class number is all one
                // bits, 4294967295 as text and 8F FF FF FF 7F in binary.
                AttributeSetBase m(wire::QuavItem::staticMetaClass());
                m.readFromArchive(u, kNoClassId);
                return m.metaClass() == nullptr;
            },
            "AASB4294967295|", "AASB" + bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
        Row{"deploy record with name and tag",
            [](A& a) {
                // Two attributes are set and the rest are not; the expected text names only those
                // two. The tag contains the delimiter, to show that attribute values are escaped
                // inside a record.
                wire::PinnedClientDeployTimeInfo info;
                info.name.set("Front desk");
                info.tag.set("t|1");
                MetaClassBase::writeToArchive(*info.getMetaClass(), &info, a);
            },
            [](U& u) {
                wire::PinnedClientDeployTimeInfo info;
                // The record is read into a new object, so whatever is set afterwards came from
                // the archive.
                MetaClassBase::readFromArchive(*info.getMetaClass(), &info, u);
                if (!u.isDelimited())
                    return !info.name.isSet(); // binary archives carry no records
                // comments was never written and must still be unset.
                return info.name.get() == "Front desk" && info.tag.get() == "t|1" && !info.comments.isSet();
            },
            "wire::PinnedClientDeployTimeInfo|1128|name=Front desk|tag=t\\|1|\t", std::string()},
        Row{"record without set attributes",
            [](A& a) {
                wire::QuavItem item;
                MetaClassBase::writeToArchive(*item.getMetaClass(), &item, a);
            },
            [](U& u) {
                wire::QuavItem item;
                // Set beforehand to show what reading does to an attribute the record does not
                // mention.
                item.name.set("gone");
                MetaClassBase::readFromArchive(*item.getMetaClass(), &item, u);
                // The text record lists no attributes, so reading it unsets the name. A binary
                // archive has no record to read, so there the name has to survive.
                return u.isDelimited() ? !item.name.isSet() : item.name.isSet();
            },
            "wire::QuavItem|1150|\t", std::string()},
    };
}

TEST(GoldenArchives, WrittenAndReadBack)
{
    for (const Row& row : rows()) {
        // Each row makes up to two checks, with the same functions and a different expected body.
        for (bool delimited : {true, false}) {
            const std::optional<std::string>& body = delimited ? row.delimited : row.binary;
            if (!body)
                continue;
            std::string out;
            // An empty prefix makes the header just the delimiter and the format letter, which is
            // why the expected bytes start with "|L" or "|B".
            Archiver a(out, "", delimited);
            row.write(a);
            const std::string expected = (delimited ? "|L" : "|B") + *body;
            // Compared as hex so that a mismatch in bytes that do not print can still be read in
            // the test output.
            EXPECT_EQ(hex(out), hex(expected)) << row.what << (delimited ? " (text)" : " (binary)");
            // Reading starts from the expected bytes, so a mistake in writing does not hide or
            // cause one in reading.
            Unarchiver u(expected);
            EXPECT_TRUE(row.readsBack(u)) << row.what << (delimited ? " (text)" : " (binary)");
            // The reader must stop exactly at the end. This catches a missing skip of a closing
            // bracket, which the value comparison alone would not notice.
            EXPECT_EQ(u.position(), expected.size()) << row.what;
        }
    }
}

} // namespace
