// The stable-key archivers: value forms, the key tables, the framework's
// rules, the key list and the node texts.
#include "pinned_client/ArchiveReaders.h"
#include "pinned_client/archivers/StableArchivers.h"

#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

#include <limits>

using namespace pinned;

namespace {

template <class V>
V loaded(const std::string& text, V start = V())
{
    V v = start;
    StableForm<V>::load(text, v);
    return v;
}

bool warned(const LogCapture& log, const std::string& text)
{
    for (const auto& l : log.lines())
        if (l.text.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(StableForms, StreamNumberReading)
{
    struct Row {
        const char* text;
        int64_t asSigned;
        uint64_t asUnsigned;
    };
    const Row rows[] = {
        {"", 0, 0},
        {"   ", 0, 0},
        {"+7", 7, 7},
        {"12abc", 12, 12},
        {"abc", 0, 0},
        {"\t\n 42x", 42, 42},
        {"-", 0, 0},
        {"0x10", 0, 0},
        {"1,000", 1, 1},
        {"-1", -1, std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max()},
        {"-9223372036854775809", std::numeric_limits<int64_t>::min(), 9223372036854775807ull},
        {"-18446744073709551616", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()},
        {"9223372036854775808", std::numeric_limits<int64_t>::max(), 9223372036854775808ull},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min(), 9223372036854775808ull},
        {"-5", -5, static_cast<uint64_t>(-5)},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(readSigned64(r.text), r.asSigned) << '"' << r.text << '"';
        EXPECT_EQ(readUnsigned64(r.text), r.asUnsigned) << '"' << r.text << '"';
    }
}

TEST(StableForms, ScalarsByType)
{
    for (const char* t : {"1", " 1", "1x", "2", "-1"})
        EXPECT_TRUE(loaded<bool>(t)) << t;
    for (const char* t : {"0", "00", "", "true", "false", "yes"})
        EXPECT_FALSE(loaded<bool>(t, true)) << t;
    EXPECT_EQ(StableForm<bool>::store(true), "1");
    EXPECT_EQ(StableForm<bool>::store(false), "0");

    EXPECT_EQ(loaded<int>("3000000000"), 2147483647);
    EXPECT_EQ(loaded<int>("-3000000000"), -2147483647 - 1);
    EXPECT_EQ(loaded<int>("  42abc"), 42);
    EXPECT_EQ(loaded<int>("99999999999"), 2147483647);
    EXPECT_EQ(loaded<int>("-99999999999"), -2147483647 - 1);
    EXPECT_EQ(StableForm<int>::store(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(StableForm<int>::store(0), "0");

    EXPECT_EQ(loaded<unsigned long>("-1"), 18446744073709551615ul);
    EXPECT_EQ(loaded<long long>("-5"), -5);
    EXPECT_EQ(StableForm<long long>::store(-5), "-5");
    EXPECT_EQ(loaded<clocks::Sec>("-9223372036854775809").value(), std::numeric_limits<long>::min());
    EXPECT_EQ(StableForm<clocks::Sec>::store(clocks::Sec(-30)), "-30");

    using OSType = CEnvironment::OSTypeValue;
    EXPECT_EQ(StableForm<OSType>::store(0x41ffffffu), "1107296255");
    EXPECT_EQ(loaded<OSType>("4294967296"), 0u);
    EXPECT_EQ(loaded<OSType>("-1"), 0xffffffffu);
    EXPECT_EQ(StableForm<OSType>::store(loaded<OSType>("-1")), "4294967295");

    EXPECT_EQ(static_cast<int32_t>(loaded<PinnedClientConnectionType>("-1")), -1);
    EXPECT_EQ(StableForm<PinnedClientConnectionType>::store(static_cast<PinnedClientConnectionType>(-1)), "-1");
    EXPECT_EQ(static_cast<int32_t>(loaded<PinnedClientConnectionType>("2147483648")), -2147483647 - 1);
}

TEST(StableForms, EnumerationTexts)
{
    LogCapture log({{BC_PINNED_CLIENT, BL_WARNING}});
    EXPECT_EQ(installModeToString(kInstallModeUnknown), "unknown");
    EXPECT_EQ(installModeToString(kInstallModeUser), "user");
    EXPECT_EQ(installModeToString(kInstallModeService), "service");
    EXPECT_TRUE(log.lines().empty()) << "known values store silently";
    EXPECT_EQ(installModeToString(static_cast<PinnedClientInstallMode>(7)), "unknown");
    EXPECT_TRUE(warned(log, "Ignoring pinned client install mode value: 7"));

    EXPECT_EQ(installModeFromString("service"), kInstallModeService);
    EXPECT_EQ(installModeFromString("user"), kInstallModeUser);
    const size_t before = log.lines().size();
    EXPECT_EQ(installModeFromString("unknown"), kInstallModeUnknown);
    EXPECT_EQ(log.lines().size(), before) << "\"unknown\" loads without a warning";
    EXPECT_EQ(installModeFromString("Service"), kInstallModeUnknown);
    EXPECT_TRUE(warned(log, "Ignoring pinned client install mode: Service"));
    EXPECT_EQ(installModeFromString(""), kInstallModeUnknown);
    EXPECT_EQ(log.lines().size(), before + 2);

    EXPECT_EQ(unavailableReasonFromString("disabled"), kUnavailableDisabled);
    EXPECT_EQ(unavailableReasonFromString("DISABLED"), kUnavailableNone);
    EXPECT_TRUE(warned(log, "Ignoring pinned client unavailable reason: DISABLED"));
    EXPECT_EQ(unavailableReasonToString(static_cast<PinnedClientUnavailableReason>(5)), "none");
    EXPECT_TRUE(warned(log, "Ignoring pinned client unavailable reason value: 5"));
    EXPECT_EQ(unavailableReasonToString(kUnavailableDisabled), "disabled");
}

TEST(StableForms, GuidForms)
{
    const CGuid g(std::string("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(StableForm<CGuid>::store(g), "0123456789abcdef0123456789abcdef");
    for (const char* t : {"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF",
                          "01234567-89ab-cdef-0123-456789abcdef", "{01234567-89ab-cdef-0123-456789abcdef}"})
        EXPECT_EQ(loaded<CGuid>(t), g) << t;

    LogCapture log({{BC_PINNED_CLIENT, BL_ERROR}});
    const CGuid earlier = CGuid::generate();
    for (const char* t : {"", "xyz", "0123456789abcdef0123456789abcdef "}) {
        EXPECT_EQ(loaded<CGuid>(t, earlier), earlier) << '"' << t << '"';
        EXPECT_TRUE(warned(log, std::string("Failed to convert [") + t + "] to a guid successfully, error = "));
    }
    // A loaded GUID's text is made from its new bytes.
    CGuid v = earlier;
    (void)v.asString();
    parseGuid("01234567-89ab-cdef-0123-456789abcdef", v);
    EXPECT_EQ(v.asString(), "0123456789abcdef0123456789abcdef");
}

ManualProxyInfo proxy(ManualProxyInfo::Kind kind, std::string host, uint16_t port, std::string user = "",
                      std::string password = "")
{
    ManualProxyInfo p;
    p.kind = kind;
    p.host = std::move(host);
    p.port = port;
    p.user = std::move(user);
    p.password = std::move(password);
    return p;
}

TEST(StableForms, ManualProxyMaps)
{
    struct Row {
        ManualProxyInfo value;
        const char* text;
    };
    const Row rows[] = {
        {ManualProxyInfo(), ""},
        {proxy(ManualProxyInfo::kNone, "", 0, "u", "p"), ""},
        {proxy(ManualProxyInfo::kHttp, "10.1.2.3", 3128), "pl=10.1.2.3:3128"},
        {proxy(ManualProxyInfo::kHttp, "10.1.2.3", 3128, "", "s;cret"), "pl=10.1.2.3:3128;pw=s\\;cret"},
        {proxy(ManualProxyInfo::kSocks4, "proxy.example", 1080, "me"), "pl=socks4://proxy.example:1080;pu=me"},
        {proxy(ManualProxyInfo::kSocks5, "10.1.2.3", 1080, "u", "p"), "pl=socks5://10.1.2.3:1080;pu=u;pw=p"},
        {proxy(ManualProxyInfo::kDirect, "", 0), "pl=direct://"},
        {proxy(ManualProxyInfo::kHttp, "::1", 8080), "pl=[::1]:8080"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(StableForm<ManualProxyInfo>::store(r.value), r.text);
        if (r.value.kind != ManualProxyInfo::kNone) {
            EXPECT_EQ(loaded<ManualProxyInfo>(r.text), r.value) << r.text;
        }
    }
    EXPECT_EQ(loaded<ManualProxyInfo>(""), ManualProxyInfo());
    EXPECT_EQ(loaded<ManualProxyInfo>("pu=x"), ManualProxyInfo()) << "no pl: pu and pw ignored";
    EXPECT_EQ(loaded<ManualProxyInfo>("pl=http://10.1.2.3:3128"), proxy(ManualProxyInfo::kHttp, "10.1.2.3", 3128));
    // A rejected pl leaves the kind none, the user and password still taken.
    const ManualProxyInfo bad = loaded<ManualProxyInfo>("pl=gopher://x:1;pu=u;pw=p");
    EXPECT_EQ(bad.kind, ManualProxyInfo::kNone);
    EXPECT_EQ(bad.user, "u");
    EXPECT_EQ(bad.password, "p");
}

TEST(StableForms, MapsAndInterfaceLists)
{
    StringMap m{{"old", "x"}};
    StableForm<StringMap>::load("a=1;b=2", m);
    EXPECT_EQ(m, (StringMap{{"a", "1"}, {"b", "2"}}));
    StableForm<StringMap>::load("", m);
    EXPECT_TRUE(m.empty()) << "the empty text replaces earlier entries";
    EXPECT_EQ(StableForm<StringMap>::store({{"v", "a;b"}}), "v=a\\;b");

    EXPECT_EQ(StableForm<NetworkInterfaceList>::store({}), "");
    NetworkInterfaceList list(2);
    list[0].name = "eth0";
    list[0].address = {10, 0, 0, 1};
    list[1].name = "eth1";
    list[1].address = {10, 0, 0, 2};
    const std::string text = StableForm<NetworkInterfaceList>::store(list);
    NetworkInterfaceList back(5);
    StableForm<NetworkInterfaceList>::load(text, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].name, "eth1");
    StableForm<NetworkInterfaceList>::load("", back);
    EXPECT_TRUE(back.empty());
}

RClusterNodeInfo node(int32_t id, std::string host, uint16_t port, bool enabled, bool master, int32_t tz)
{
    RClusterNodeInfo n;
    n.nodeID = static_cast<uint32_t>(id);
    n.canonicalHostname = std::move(host);
    n.port = port;
    n.isEnabled = enabled;
    n.isMaster = master;
    n.timezoneOffset = tz;
    return n;
}

TEST(ClusterNodeText, GoldenNodeAndList)
{
    const RClusterNodeInfo alpha = node(2, "alpha", 443, true, false, -18000);
    const std::string golden = "canonicalHostname=alpha;isEnabled=1;isMaster=0;nodeID=2;port=443;timezoneOffset=-18000";
    EXPECT_EQ(clusterNodeToString(alpha), golden);
    EXPECT_EQ(clusterNodeListToString({alpha}),
              "canonicalHostname=alpha\\;isEnabled=1\\;isMaster=0\\;nodeID=2\\;port=443\\;timezoneOffset=-18000;");
    EXPECT_EQ(clusterNodeListToString({}), "");

    const RClusterNodeInfo odd = node(3, "a;b=c\\d", 80, false, true, 3600);
    const std::string two = clusterNodeListToString({alpha, odd});
    ClusterNodeList back;
    clusterNodeListFromString(two, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(clusterNodeFields(back[0]), clusterNodeFields(alpha));
    EXPECT_EQ(clusterNodeFields(back[1]), clusterNodeFields(odd)) << "';', '=' and '\\' survive both escapes";
    ClusterNodeList again;
    clusterNodeListFromString(two.substr(0, two.size() - 1), again);
    EXPECT_EQ(again.size(), 2u) << "the final ';' is optional";
    ClusterNodeList none;
    clusterNodeListFromString("", none);
    EXPECT_TRUE(none.empty());
    ClusterNodeList withEmpty;
    clusterNodeListFromString(";", withEmpty);
    ASSERT_EQ(withEmpty.size(), 1u);
    EXPECT_EQ(clusterNodeFields(withEmpty[0]), ClusterNodeFields());
}

TEST(ClusterNodeText, FieldReadingRules)
{
    struct Row {
        const char* text;
        ClusterNodeFields want;
    };
    const Row rows[] = {
        {"isEnabled=true;nodeID=", {0, false, "", 0, false, 0}},
        {"port=-1", {0, false, "", 4294967295u, false, 0}},
        {"timezoneOffset=99999999999", {0, false, "", 0, false, 2147483647}},
        {"timezoneOffset=-99999999999", {0, false, "", 0, false, -2147483647 - 1}},
        {"port=1;port=2", {0, false, "", 1, false, 0}},
        {"nodeID=4294967296;isMaster=1;isEnabled=01", {4294967295u, false, "", 0, true, 0}},
        {"nodeID= +12x;canonicalHostname=h", {12, false, "h", 0, false, 0}},
        {"nodeID=7;broken;port=9", {7, false, "", 0, false, 0}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(clusterNodeFieldsFromString(r.text), r.want) << r.text;

    // Every field is written, also when its key is absent.
    RClusterNodeInfo n = node(5, "h", 1, true, true, 60);
    clusterNodeFromString("nodeID=9", 8, n);
    EXPECT_EQ(clusterNodeFields(n), (ClusterNodeFields{9, false, "", 0, false, 0}));
}

TEST(ClusterNodeText, OptionalNode)
{
    EXPECT_EQ(optionalClusterNodeToString(std::nullopt), "");
    EXPECT_FALSE(optionalClusterNodeFromString("").has_value());
    const OptionalClusterNode zero = RClusterNodeInfo();
    const std::string text = optionalClusterNodeToString(zero);
    EXPECT_EQ(text, "canonicalHostname=;isEnabled=0;isMaster=0;nodeID=0;port=0;timezoneOffset=0");
    EXPECT_TRUE(optionalClusterNodeFromString(text).has_value());
}

// The key table of an archiver, read from the archiver itself: ordinal to key.
template <class Archiver, class Mask>
std::map<uint32_t, std::string> keysByOrdinal()
{
    std::map<uint32_t, std::string> out;
    Archiver archiver;
    Mask all = Mask::full();
    for (uint32_t i = 0; i < all.size(); ++i) {
        Mask one;
        one.set(i);
        StableKeySet keys;
        archiver.collectKeys(one, keys);
        EXPECT_LE(keys.size(), 1u);
        if (!keys.empty())
            out[i] = *keys.begin();
    }
    return out;
}

// A tag whose type differs from the attribute's (tag is a text).
struct WrongType {
    using value_type = int;
    static constexpr uint32_t ordinal = 1;
};

using DeployMask = dato::mo::AttributeSet<wire::PinnedClientDeployTimeInfo, dato::mo::AttributeSetBase>;

TEST(StableKeyTables, OrdinalsAndKeys)
{
    const std::map<uint32_t, std::string> pinned = {
        {4, "cn"},    {32, "hn"},   {34, "tn"},  {46, "wg"}, {45, "dm"},   {35, "os"},  {36, "ost"}, {37, "ih"},
        {41, "cu"},   {42, "cpu"},  {43, "disk"}, {44, "up"}, {27, "sp"},  {38, "ni"},  {22, "im"},  {33, "ur"},
        {50, "adui"}, {52, "desc"}, {53, "dc"},  {54, "duid"}, {55, "dn"}, {56, "ddn"}, {57, "mpi"}};
    EXPECT_EQ((keysByOrdinal<PinnedClientStableArchiver, wire::PinnedClientMask>()), pinned);

    const char* const config[] = {"sattr", "aui", "pui", "tpc", "apc", "mrd", "acs", "rpi", "pdi",
                                  "ru",    "ct",  "plp", "mod", "spf", "pct", "qne", "qae", "qse",
                                  "cn",    "cncm", "cno", "cpn", "sct", "scb", "vod", "ics", "ahe"};
    std::map<uint32_t, std::string> configKeys;
    for (uint32_t i = 0; i < 27; ++i)
        configKeys[i] = config[i];
    EXPECT_EQ((keysByOrdinal<PinnedClientConfigStableArchiver, wire::PinnedClientConfigMask>()), configKeys);

    const std::map<uint32_t, std::string> deploy = {{0, "name"},         {1, "tag"},          {2, "comments"},
                                                    {3, "publicSite"},   {4, "quavGroup"},    {5, "attended_sap"},
                                                    {6, "unattended_sap"}, {7, "quavPolicy"}, {8, "maxOfflineSecs"}};
    EXPECT_EQ((keysByOrdinal<PinnedClientDeployTimeInfoStableArchiver, DeployMask>()), deploy);
}

TEST(StableArchiver, StoreRules)
{
    wire::PinnedClient record;
    StableKeyMap map;
    PinnedClientStableArchiver archiver;
    archiver.store(record, wire::PinnedClientMask::full(), map);
    EXPECT_TRUE(map.empty()) << "nothing set, nothing stored";

    record.computerName.set("box");
    record.uptime.set(77);
    record.CPU.set("");
    record.publicIP.set({1, 2, 3, 4});
    record.maxOfflineSecs.set(5);
    archiver.store(record, wire::PinnedClientMask(), map);
    EXPECT_TRUE(map.empty()) << "an empty selection stores nothing";

    wire::PinnedClientMask some;
    for (auto* tag : {"computerName", "CPU", "publicIP", "maxOfflineSecs", "fqdn"})
        some.set(wire::PinnedClient::staticMetaClass()->findAttributeByName(tag)
                     ? wire::PinnedClient::staticMetaClass()->findAttributeByName(tag)->ordinal()
                     : wire::QuavItem::staticMetaClass()->findAttributeByName(tag)->ordinal());
    map["cpu"] = "kept";
    archiver.store(record, some, map);
    EXPECT_EQ(map, (StableKeyMap{{"cn", "box"}, {"cpu", "kept"}})) << "an earlier entry keeps its text";

    map.clear();
    archiver.store(record, some, map);
    EXPECT_EQ(map, (StableKeyMap{{"cn", "box"}, {"cpu", ""}})) << "a set empty text is stored empty";
}

TEST(StableArchiver, LoadRulesAndTheConfiguration)
{
    StableKeyMap map = {{"sattr", "cn;up;pl;CN;"}, {"aui", "30"}, {"cn", clusterNodeListToString({node(1, "a", 443, true, true, 0)})},
                        {"cpn", ""}, {"ct", "2"}, {"pct", std::string(70000, 'c')}, {"CN", "x"}, {"cn ", "y"},
                        {"ahe", "1"}, {"cno", "k=v"}, {"unknown", "z"}};
    const wire::PinnedClientConfig c = loadPinnedClientConfig(map);
    EXPECT_TRUE(c.statsUpdateAttributes.isSet());
    wire::PinnedClientMask want;
    want.set(4);
    want.set(44);
    EXPECT_EQ(c.statsUpdateAttributes.get(), want);
    EXPECT_EQ(c.activeStatsUpdateInterval.get().value(), 30);
    ASSERT_EQ(c.clusterNodes.get().size(), 1u);
    EXPECT_EQ(c.clusterNodes.get()[0].canonicalHostname, "a");
    EXPECT_TRUE(c.clusterPreferredNode.isSet());
    EXPECT_FALSE(c.clusterPreferredNode.get().has_value());
    EXPECT_EQ(c.connectionType.get(), kConnectionTypePassive);
    EXPECT_EQ(c.passiveServerCertificate.get().size(), 70000u) << "no validator runs on a load";
    EXPECT_TRUE(c.isAdHocSpawningEnabled.get());
    EXPECT_EQ(c.clusterNodesOptions.get(), (StringMap{{"k", "v"}}));
    EXPECT_FALSE(c.totalPinnedClientCount.isSet()) << "an absent key leaves its attribute unset";
    EXPECT_FALSE(c.restrictUserUninstall.isSet());

    EXPECT_FALSE(loadPinnedClientConfig({}).activeStatsUpdateInterval.isSet());

    // A set attribute whose key is absent or not selected keeps its value.
    wire::PinnedClientConfig held;
    held.totalPinnedClientCount.set(9);
    held.serverPingFrequency.set(4);
    wire::PinnedClientConfigMask onlyPing;
    onlyPing.set(wire::PinnedClientConfig::i_serverPingFrequency::ordinal);
    PinnedClientConfigStableArchiver archiver;
    archiver.load({{"tpc", "1"}, {"spf", "abc"}}, onlyPing, held);
    EXPECT_EQ(held.totalPinnedClientCount.get(), 9u);
    EXPECT_EQ(held.serverPingFrequency.get(), 0u) << "an unreadable number loads as 0";

    // Every key of the table loads.
    wire::PinnedClientConfig full;
    full.statsUpdateAttributes.set(want);
    full.clusterPreferredNode.set(node(2, "b", 1, false, false, 0));
    for (uint32_t i = 0; i < 27; ++i) {
        auto* meta = wire::PinnedClientConfig::staticMetaClass()->findAttributeByOrd(i);
        meta->attributeOf(dynamic_cast<void*>(&full))->applyDefault();
    }
    StableKeyMap all;
    archiver.store(full, wire::PinnedClientConfigMask::full(), all);
    EXPECT_EQ(all.size(), 27u);
    const wire::PinnedClientConfig back = loadPinnedClientConfig(all);
    for (uint32_t i = 0; i < 27; ++i)
        EXPECT_TRUE(wire::PinnedClientConfig::staticMetaClass()->findAttributeByOrd(i)->attributeOf(
            dynamic_cast<const void*>(&back))->isSet()) << i;
    EXPECT_EQ(back.statsUpdateAttributes.get(), want);
    EXPECT_EQ(back.clusterPreferredNode.get()->canonicalHostname, "b");
}

TEST(StableArchiver, CollectRules)
{
    PinnedClientStableArchiver archiver;
    StableKeySet keys;
    archiver.collectKeys(wire::PinnedClientMask::full(), keys);
    EXPECT_EQ(keys.size(), 23u);

    wire::PinnedClientMask mask;
    mask.set(0); // id: no archiver, kept
    archiver.collectAttributes({"cn", "up", "mpi", "pl", "sattr", "CN", ""}, mask);
    wire::PinnedClientMask want;
    for (size_t b : {0, 4, 44, 57})
        want.set(b);
    EXPECT_EQ(mask, want);

    wire::PinnedClientMask ddn;
    archiver.collectAttributes({"ddn"}, ddn);
    EXPECT_EQ(ddn.count(), 1u);
    EXPECT_TRUE(ddn.test(56));

    StableKeySet none;
    wire::PinnedClientMask unarchived;
    for (size_t b : {39, 40, 49})
        unarchived.set(b);
    archiver.collectKeys(unarchived, none);
    EXPECT_TRUE(none.empty());

    PinnedClientConfigStableArchiver config;
    wire::PinnedClientConfigMask bits;
    bits.set(0);
    bits.set(18);
    StableKeySet configKeys;
    config.collectKeys(bits, configKeys);
    EXPECT_EQ(configKeys, (StableKeySet{"cn", "sattr"}));
    wire::PinnedClientConfigMask got;
    got.set(3);
    config.collectAttributes({"ahe", "hn"}, got);
    EXPECT_EQ(got.count(), 2u);
    EXPECT_TRUE(got.test(26));
}

TEST(StableArchiver, KeyList)
{
    wire::PinnedClientMask m;
    for (size_t b : {4, 44, 57})
        m.set(b);
    EXPECT_EQ(PinnedClientStableArchiver::toString(m), "cn;mpi;up;");
    wire::PinnedClientMask unarchived;
    unarchived.set(39);
    EXPECT_EQ(PinnedClientStableArchiver::toString(unarchived), "");

    struct Row {
        const char* text;
        std::vector<size_t> bits;
    };
    const Row rows[] = {{"up;cn", {4, 44}}, {"cn;sattr;CN;;", {4}}, {"", {}}, {"mpi;mpi;", {57}}};
    for (const auto& r : rows) {
        wire::PinnedClientMask got;
        got.set(0);
        PinnedClientStableArchiver::fromString(r.text, got);
        wire::PinnedClientMask want;
        for (size_t b : r.bits)
            want.set(b);
        EXPECT_EQ(got, want) << r.text << " (earlier bits are replaced)";
    }
}

TEST(StableArchiver, DeployTimeInfoMap)
{
    wire::PinnedClientDeployTimeInfo info;
    EXPECT_EQ(mapToEscapedString(storeDeployTimeInfo(info)), "");
    info.name.set("n1");
    info.maxOfflineSecs.set(0);
    EXPECT_EQ(mapToEscapedString(storeDeployTimeInfo(info)), "maxOfflineSecs=0;name=n1");
    info.maxOfflineSecs.set(-60);
    info.comments.set(std::string(2000, 'c'));
    info.tag.set("");
    const StableKeyMap m = storeDeployTimeInfo(info);
    EXPECT_EQ(m.at("maxOfflineSecs"), "-60");
    EXPECT_EQ(m.at("comments").size(), 2000u);
    EXPECT_EQ(m.at("tag"), "");
    EXPECT_EQ(m.count("quavPolicy"), 0u);

    PinnedClientDeployTimeInfoStableArchiver archiver;
    wire::PinnedClientDeployTimeInfo back;
    archiver.load({{"maxOfflineSecs", "  42abc"}, {"Name", "x"}, {"quavGroup", ""}}, DeployMask::full(), back);
    EXPECT_EQ(back.maxOfflineSecs.get(), 42);
    EXPECT_FALSE(back.name.isSet());
    EXPECT_TRUE(back.quavGroupTypeAndCodeName.isSet());
    archiver.load({{"maxOfflineSecs", ""}}, DeployMask::full(), back);
    EXPECT_EQ(back.maxOfflineSecs.get(), 0);
    archiver.load({{"maxOfflineSecs", "99999999999"}}, DeployMask::full(), back);
    EXPECT_EQ(back.maxOfflineSecs.get(), 2147483647);
}

TEST(StableArchiver, DestructionLeavesNoConnection)
{
    StableArchiver<wire::PinnedClientDeployTimeInfo> outer;
    {
        StableAttributeArchiver<wire::PinnedClientDeployTimeInfo::i_name> a(outer, "name");
        EXPECT_EQ(outer.store.connection_count(), 1u);
        EXPECT_EQ(outer.collectAttributes.connection_count(), 1u);
    }
    EXPECT_EQ(outer.store.connection_count(), 0u);
    EXPECT_EQ(outer.load.connection_count(), 0u);
    EXPECT_EQ(outer.collectKeys.connection_count(), 0u);
    EXPECT_EQ(outer.collectAttributes.connection_count(), 0u);
}

TEST(StableArchiver, ASlotThatThrowsEndsTheEmission)
{
    // A slot of another value type at an ordinal fails its cast; the
    // archivers before it have done their part.
    StableArchiver<wire::PinnedClientDeployTimeInfo> archiver;
    StableAttributeArchiver<wire::PinnedClientDeployTimeInfo::i_name> name(archiver, "name");
    StableAttributeArchiver<WrongType> wrong(archiver, "tag");
    wire::PinnedClientDeployTimeInfo info;
    info.name.set("n");
    info.tag.set("t");
    StableKeyMap map;
    EXPECT_THROW(archiver.store(info, DeployMask::full(), map), std::bad_cast);
    EXPECT_EQ(map, (StableKeyMap{{"name", "n"}}));
}

TEST(ArchiveReaders, OptionalIndicatorAndLists)
{
    struct Row {
        std::string archive;
        bool present;
    };
    const Row rows[] = {{"|L0|", false}, {"|L2|nodeID=1|", true}, {std::string("|B\x02", 3), false},
                        {std::string("|B\x01\x00", 4), true}};
    for (const auto& r : rows) {
        dato::ar::Unarchiver u(r.archive);
        OptionalClusterNode n = RClusterNodeInfo();
        readOptional(u, n);
        EXPECT_EQ(n.has_value(), r.present) << r.archive;
    }
    for (const std::string bad : {"|L", "|B"}) {
        dato::ar::Unarchiver u(bad);
        OptionalClusterNode n;
        try {
            readOptional(u, n);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const dato::ar::UnarchiveError& e) {
            EXPECT_NE(std::string(e.what()).find(bad == "|L" ? "failed to read delimited std::optional indicator value"
                                                             : "failed to read binary std::optional indicator value"),
                      std::string::npos)
                << e.what();
        }
    }
    const std::string text = "|L[2|(a|,1|)(a|,2|)]x|3|0123456789abcdef0123456789abcdef|";
    dato::ar::Unarchiver u(text);
    StringMap m{{"z", "old"}};
    readStringMap(u, m);
    EXPECT_EQ(m, (StringMap{{"a", "1"}})) << "emptied first; a repeated key keeps its first value";
    std::string s;
    readString(u, s);
    EXPECT_EQ(s, "x");
    unsigned long n = 0;
    readSize(u, n);
    EXPECT_EQ(n, 3u);
    CGuid g;
    readGuid(u, g);
    EXPECT_EQ(g.asString(), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(u.atEnd());
}

} // namespace
