// The attribute value types: worked forms, round trips, order and clear.
#include "objectmodel/Attribute.h"
#include "objectmodel/tests/test_util.h"
#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/PinnedClientConfig.h"

#include <gtest/gtest.h>

#include <functional>

using namespace dato::mo;
using dato::ar::Archiver;
using dato::ar::UnarchiveError;
using dato::ar::Unarchiver;
using objtest::bytes;
using objtest::hex;

namespace {

template <class V>
std::string encode(const V& v, bool delimited)
{
    std::string out;
    Archiver a(out, "", delimited);
    ValueTraits<V>::write(a, v);
    return out.substr(2);
}

template <class V>
V decode(const std::string& body, bool delimited)
{
    std::string in = (delimited ? "|L" : "|B") + body;
    Unarchiver u(in);
    V v = ValueTraits<V>::empty();
    ValueTraits<V>::read(u, v);
    EXPECT_EQ(u.position(), in.size()) << "whole value consumed";
    return v;
}

template <class V>
void expectRoundTrip(const V& v, const char* what)
{
    for (bool d : {true, false})
        EXPECT_TRUE(ValueTraits<V>::equal(decode<V>(encode(v, d), d), v)) << what << (d ? " delimited" : " binary");
}

TEST(ValueTypes, RoundTripEveryType)
{
    net::NetworkInterface nic;
    nic.name = "eth0";
    nic.address = {10, 0, 0, 7};
    nic.broadcast = {10, 0, 0, 255};
    nic.prefixLength = 24;
    nic.subnet = {10, 0, 0, 0};
    nic.hardwareAddress = {1, 2, 3, 4, 5, 6};
    RClusterNodeInfo node;
    node.nodeID = 4;
    node.canonicalHostname = "n|4=x;y";
    node.port = 443;
    node.timezoneOffset = -5;
    wire::PinnedClientMask mask;
    mask.set(4);
    mask.set(42);
    mask.set(70);
    ManualProxyInfo proxy;
    proxy.kind = ManualProxyInfo::kSocks5;
    proxy.host = "proxy.local";
    proxy.port = 1080;
    proxy.user = "u";

    expectRoundTrip(std::string("line\nwith\0nul", 13), "text");
    expectRoundTrip(int(-7), "int");
    expectRoundTrip(static_cast<long long>(INT64_MIN), "int64");
    expectRoundTrip(static_cast<unsigned long>(UINT64_MAX), "uint64");
    expectRoundTrip(false, "bool");
    expectRoundTrip(clocks::Sec(1700000000), "seconds");
    expectRoundTrip(ByteList{0, 127, 128, 255}, "bytes");
    expectRoundTrip(StringMap{{"", ""}, {"k|", "v\\"}}, "map");
    expectRoundTrip(static_cast<QuavItemType>(77), "QuavItemType");
    expectRoundTrip(static_cast<QuavItemEndpointAgreementPolicy>(-5), "policy");
    expectRoundTrip(static_cast<PinnedClientType>(3), "PinnedClientType");
    expectRoundTrip(kInstallModeService, "install mode");
    expectRoundTrip(kUnavailableDisabled, "unavailable");
    expectRoundTrip(kConnectionTypeActive, "connection type");
    expectRoundTrip(CEnvironment::kOSTypeLinux, "os type");
    expectRoundTrip(PinnedInstallId(-1), "install id");
    expectRoundTrip(QuietMode(1), "quiet");
    expectRoundTrip(CGuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), "guid");
    expectRoundTrip(QuavGroupId("shared:12"), "group id");
    expectRoundTrip(OmniraVersion("1.2", "r3", "2026"), "version");
    expectRoundTrip(proxy, "proxy");
    expectRoundTrip(NetworkInterfaceList{nic, nic}, "interfaces");
    expectRoundTrip(ClusterNodeList{node, RClusterNodeInfo()}, "nodes");
    expectRoundTrip(OptionalClusterNode(node), "preferred node");
    expectRoundTrip(mask, "mask");
}

TEST(ValueTypes, UnsetInstallIdWritesItsNumberAndReadsBackSet)
{
    for (bool d : {true, false}) {
        PinnedInstallId back = decode<PinnedInstallId>(encode(PinnedInstallId(), d), d);
        EXPECT_FALSE(back.isNull()) << d;
        EXPECT_EQ(back.value(), 0) << d;
    }
    // Through a whole record: the field is the number, and whether it was
    // set is the attribute's own state.
    wire::PinnedClient pc;
    pc.installId.set(PinnedInstallId());
    std::string text = wire::recordArchive(pc);
    EXPECT_NE(text.find("installId=0|"), std::string::npos) << text;
    wire::PinnedClient back;
    Unarchiver u(text);
    MetaClassBase::readFromArchive(*wire::PinnedClient::staticMetaClass(), &back, u);
    EXPECT_TRUE(back.installId.isSet());
    EXPECT_EQ(back.installId.get(), PinnedInstallId(0));
}

TEST(ValueTypes, ProxyPasswordNeverArchived)
{
    ManualProxyInfo proxy;
    proxy.kind = ManualProxyInfo::kHttp;
    proxy.host = "h";
    proxy.port = 8080;
    proxy.user = "alice";
    proxy.password = "s3cret";
    for (bool d : {true, false}) {
        std::string body = encode(proxy, d);
        EXPECT_EQ(body.find("s3cret"), std::string::npos);
        ManualProxyInfo back = decode<ManualProxyInfo>(body, d);
        EXPECT_EQ(back.user, "alice");
        EXPECT_TRUE(back.password.empty());
    }
    // A password that arrives in an archive is not taken either.
    std::string sent = mapToEscapedString({{"pl", "http://h:1"}, {"pw", "p"}});
    std::string body;
    {
        std::string out;
        Archiver a(out, "", true);
        a.writeDelimitedString(sent, '|');
        body = out.substr(2);
    }
    EXPECT_TRUE(decode<ManualProxyInfo>(body, true).password.empty());
    EXPECT_EQ(encode(ManualProxyInfo(), true), "|");
}

TEST(ValueTypes, ReaderQuirks)
{
    EXPECT_TRUE((decode<bool>("2|", true)));
    EXPECT_FALSE((decode<bool>(bytes({0x02}), false)));
    EXPECT_EQ((decode<ByteList>("X2|1|200|Y", true)), (ByteList{1, 200}));
    EXPECT_EQ((decode<QuietMode>("7|", true)).value(), 0);
    EXPECT_EQ((decode<QuietMode>("x|", true)).value(), 0);
    EXPECT_EQ((decode<StringMap>("[2|(a|,1|)(a|,2|)]", true)), (StringMap{{"a", "1"}}));
    EXPECT_TRUE((decode<CGuid>("|", true)).isNull());
}

TEST(ValueTypes, FailedReadsKeepTheSetFlagAndName)
{
    wire::PinnedClient pc;
    std::string in = "|B" + bytes({0x03, 0x01, 0x02});
    Unarchiver u(in);
    try {
        pc.publicIP.unarchive(u);
        FAIL();
    } catch (const UnarchiveError& e) {
        EXPECT_NE(std::string(e.what()).find("failed to read binary value"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("out of range"), std::string::npos);
    }
    EXPECT_FALSE(pc.publicIP.isSet());
    EXPECT_EQ(pc.publicIP.storedValue(), (ByteList{1, 2}));

    std::string bad = "|Lnot-a-guid|";
    Unarchiver v(bad);
    EXPECT_THROW(pc.uniqueId.unarchive(v), std::runtime_error);

    std::string text = "|Lab|x";
    Unarchiver w(text);
    w.skip(3);
    try {
        pc.uptime.unarchive(w);
        FAIL();
    } catch (const UnarchiveError& e) {
        EXPECT_STREQ(e.what(), "error unarchiving -- failed to read delimited value [near position 5 '|Lab|>x<'  type: longlong]");
    }
    std::string opt = "|L7x";
    Unarchiver o(opt);
    wire::PinnedClientConfig cfg;
    try {
        cfg.clusterPreferredNode.unarchive(o);
        FAIL();
    } catch (const UnarchiveError& e) {
        EXPECT_NE(std::string(e.what()).find("failed to read delimited std::optional indicator value"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("type: RClusterNodeInfo"), std::string::npos);
    }
}

TEST(ValueTypes, OrderAndEquality)
{
    wire::PinnedClient pc;
    pc.operatingSystemType.set(0x80000000u);
    EXPECT_TRUE(pc.operatingSystemType.compareAny(kCmpGt, boost::any(CEnvironment::OSTypeValue(1))));
    pc.createdBy.set(INT32_MIN);
    EXPECT_TRUE(pc.createdBy.compareAny(kCmpLt, boost::any(1)));

    net::NetworkInterface a, b;
    a.name = "a";
    b.name = "b";
    pc.networkInterfaces.set({a});
    const boost::any other = NetworkInterfaceList{b};
    const std::pair<int, bool> codes[] = {{1, false}, {2, true}, {3, false}, {4, true}, {5, false}, {6, true}};
    for (auto [code, expected] : codes)
        EXPECT_EQ(pc.networkInterfaces.compareAny(code, other), expected) << code;
    EXPECT_TRUE(pc.networkInterfaces.compareAny(kCmpLt, boost::any(NetworkInterfaceList{b, b})));

    pc.manualProxyInfo.set(ManualProxyInfo());
    for (int code : {3, 4, 5, 6})
        EXPECT_FALSE(pc.manualProxyInfo.compareAny(code, boost::any(ManualProxyInfo()))) << code;
    EXPECT_TRUE(pc.manualProxyInfo.compareAny(kCmpEq, boost::any(ManualProxyInfo())));

    wire::PinnedClientConfig cfg;
    RClusterNodeInfo node;
    EXPECT_TRUE(cfg.clusterPreferredNode.compareAny(kCmpLt, boost::any(OptionalClusterNode(node))));
    EXPECT_TRUE(cfg.clusterPreferredNode.compareAny(kCmpEq, boost::any(OptionalClusterNode())));

    pc.installId.set(PinnedInstallId());
    EXPECT_TRUE(pc.installId.compareAny(kCmpLt, boost::any(PinnedInstallId(-5))));
    EXPECT_FALSE(pc.installId.compareAny(kCmpEq, boost::any(-5)));
    pc.createdTimestamp.set(clocks::Sec(4));
    EXPECT_FALSE(pc.createdTimestamp.compareAny(kCmpEq, boost::any(4L)));
}

TEST(ValueTypes, ClearLeavesTheDocumentedValue)
{
    wire::PinnedClient pc;
    pc.publicIP.set(ByteList(100, 1));
    pc.publicIP.clear();
    EXPECT_EQ(pc.publicIP.storedValue().capacity(), 0u);
    pc.createdBy.set(9);
    pc.createdBy.clear();
    EXPECT_EQ(pc.createdBy.storedValue(), 9);
    EXPECT_EQ(pc.createdBy.get(), 0);
    pc.createdTimestamp.set(clocks::Sec(9));
    pc.createdTimestamp.clear();
    EXPECT_EQ(pc.createdTimestamp.storedValue().value(), 0);

    wire::PinnedClientConfig cfg;
    cfg.statsUpdateAttributes.mutableValue().set(3);
    cfg.statsUpdateAttributes.clear();
    EXPECT_EQ(cfg.statsUpdateAttributes.storedValue().size(), 71u);
    EXPECT_TRUE(cfg.statsUpdateAttributes.storedValue().none());
    EXPECT_EQ(cfg.statsUpdateAttributes.storedValue().metaClass(), wire::PinnedClient::staticMetaClass());
}

} // namespace
