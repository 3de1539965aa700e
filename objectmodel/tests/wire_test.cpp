// The wire records: schemas, validation, object and mask archives, and
// readers that meet damaged or newer input.
#include "objectmodel/Actor.h"
#include "objectmodel/tests/test_util.h"
#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/PinnedClientConfig.h"

#include "config/Properties.h"

#include <gtest/gtest.h>

using namespace dato::mo;
using dato::ar::Archiver;
using dato::ar::UnarchiveError;
using dato::ar::Unarchiver;
using objtest::bytes;

namespace {

template <class T>
void readInto(T& record, const std::string& text)
{
    Unarchiver u(text);
    MetaClassBase::readFromArchive(*T::staticMetaClass(), &record, u);
}

std::string maskArchive(const AttributeSetBase& mask, bool delimited)
{
    std::string out;
    Archiver a(out, "", delimited);
    mask.writeToArchive(a);
    return out;
}

wire::PinnedClient fullPinnedClient()
{
    wire::PinnedClient pc;
    const MetaClassBase* mc = wire::PinnedClient::staticMetaClass();
    for (uint32_t i = 0; i < mc->attributeCount(); ++i)
        mc->findAttributeOnChain(i)->attributeOf(&pc)->applyDefault();
    pc.id.set("item-1");
    pc.name.set("desk|top");
    pc.computerName.set("host");
    pc.sessionMembers.set({{"1", "rep"}});
    pc.quavGroupId.set(QuavGroupId("private:3"));
    pc.omniraVersion.set(OmniraVersion("9", "1", "d"));
    pc.installId.set(PinnedInstallId(12));
    pc.isQuiet.set(QuietMode(1));
    pc.thumbnail.set(std::string(300, 't'));
    net::NetworkInterface nic;
    nic.name = "eth0";
    nic.address = {192, 168, 1, 2};
    pc.networkInterfaces.set({nic});
    pc.publicIP.set({8, 8, 8, 8});
    pc.disk.set({{"/", "10%"}, {"/home", "40%"}});
    pc.uptime.set(123456);
    pc.uniqueId.set(CGuid("00112233-4455-6677-8899-aabbccddeeff"));
    ManualProxyInfo proxy;
    proxy.kind = ManualProxyInfo::kHttp;
    proxy.host = "p";
    proxy.port = 3128;
    pc.manualProxyInfo.set(proxy);
    return pc;
}

TEST(WireSchema, CountsIdsAndDefaults)
{
    EXPECT_EQ(wire::QuavItem::staticMetaClass()->attributeCount(), 19u);
    EXPECT_EQ(wire::PinnedClientConfig::staticMetaClass()->attributeCount(), 27u);
    EXPECT_EQ(wire::PinnedClientDeployTimeInfo::staticMetaClass()->attributeCount(), 9u);
    EXPECT_EQ(wire::SpawnPinnedClientSupportSessionDetails::staticMetaClass()->attributeCount(), 5u);
    EXPECT_EQ(wire::QuavItem::staticMetaClass()->findAttributeById(11), nullptr);
    const MetaAttributeBase* ct = wire::PinnedClientConfig::staticMetaClass()->findAttributeById(11);
    EXPECT_EQ(ct->name(), "connectionType");
    EXPECT_EQ(ct->ordinal(), 10u);
    EXPECT_EQ(wire::PinnedClientConfig::i_connectionType::ordinal, 10u);
    static_assert(std::is_same_v<wire::PinnedClient::i_CPU::value_type, std::string>);

    wire::PinnedClient pc;
    EXPECT_TRUE(pc.type.isSet());
    EXPECT_EQ(pc.type.get(), kQuavItemTypePinnedClient);
    EXPECT_FALSE(pc.passiveListenPort.isSet());
    pc.passiveListenPort.applyDefault();
    EXPECT_EQ(pc.passiveListenPort.get(), 5832);
    EXPECT_EQ(pc.configuredConnectionType.get(), kConnectionTypeActive);
    EXPECT_TRUE(pc.supportsPassiveConnections.get());
    EXPECT_EQ(wire::PinnedClient::i_CPU::get(pc).metaAttribute()->ordinal(), 42u);

    wire::PinnedClientConfig cfg;
    EXPECT_EQ(cfg.connectionType.get(), 0);
    cfg.statsUpdateAttributes.applyDefault();
    EXPECT_EQ(cfg.statsUpdateAttributes.get().size(), 71u);
    EXPECT_TRUE(cfg.statsUpdateAttributes.get().none());
    EXPECT_FALSE(cfg.clusterPreferredNode.get().has_value());

    const dato::io::Actor& system = dato::io::Actor::system();
    EXPECT_EQ(system.userId.get(), -1002);
    EXPECT_EQ(system.username.get(), "system");
    EXPECT_FALSE(system.clientId.isSet() || system.context.isSet() || system.secret.isSet());
    dato::io::Actor fresh;
    EXPECT_FALSE(fresh.userId.isSet());
    EXPECT_TRUE(fresh.userId.isModified());
}

TEST(WireValidation, RecordLimits)
{
    struct Case {
        const char* what;
        std::function<void(wire::PinnedClient&)> change;
        bool valid;
    } cases[] = {
        {"default", [](wire::PinnedClient&) {}, true},
        {"port 1", [](wire::PinnedClient& p) { p.passiveListenPort.set(1); }, true},
        {"port 65535", [](wire::PinnedClient& p) { p.passiveListenPort.set(65535); }, true},
        {"port 0", [](wire::PinnedClient& p) { p.passiveListenPort.set(0); }, false},
        {"port 65536", [](wire::PinnedClient& p) { p.passiveListenPort.set(65536); }, false},
        {"thumbnail 8192", [](wire::PinnedClient& p) { p.thumbnail.set(std::string(8192, 'x')); }, true},
        {"thumbnail 8193", [](wire::PinnedClient& p) { p.thumbnail.set(std::string(8193, 'x')); }, false},
        {"32 interfaces", [](wire::PinnedClient& p) { p.networkInterfaces.set(NetworkInterfaceList(32)); }, true},
        {"33 interfaces", [](wire::PinnedClient& p) { p.networkInterfaces.set(NetworkInterfaceList(33)); }, false},
        {"disk 65 entries",
         [](wire::PinnedClient& p) {
             for (int i = 0; i < 65; ++i)
                 p.disk.mutableValue()[std::to_string(i)] = std::string(1, 'x');
         },
         false},
        {"CPU of 33 two-byte chars", [](wire::PinnedClient& p) {
             std::string s;
             for (int i = 0; i < 33; ++i) {
                 s.push_back('\xc3');
                 s.push_back('\xa9');
             }
             p.CPU.set(s);
         }, false},
        {"type unset", [](wire::PinnedClient& p) { p.type.clear(); }, false},
    };
    for (const auto& c : cases) {
        wire::PinnedClient pc;
        c.change(pc);
        EXPECT_EQ(pc.validate(), c.valid) << c.what;
    }

    wire::PinnedClientDeployTimeInfo info;
    EXPECT_TRUE(info.validate());
    info.maxOfflineSecs.set(0);
    info.comments.set(std::string(1024, 'c'));
    EXPECT_TRUE(info.validate());
    info.maxOfflineSecs.set(-1);
    info.tag.set(std::string(65, 't'));
    std::string text;
    EXPECT_FALSE(info.validate(&text));
    EXPECT_EQ(text, "tag is not valid:\n\tThe length cannot be longer than 64.\nmaxOfflineSecs is not valid:\n\t"
                    "The value must be at least 0.");
}

// Records that come from the appliance are checked before use.
TEST(WireValidation, ReceivedRecordsAreBounded)
{
    struct Case {
        const char* what;
        std::function<void(wire::PinnedClientConfig&)> change;
        bool valid;
    } cases[] = {
        {"default", [](wire::PinnedClientConfig&) {}, true},
        {"port 443", [](wire::PinnedClientConfig& c) { c.passiveListeningPort.set(443); }, true},
        // 0 leaves the choice to the stored setting, which falls back to its default.
        {"port 0", [](wire::PinnedClientConfig& c) { c.passiveListeningPort.set(0); }, true},
        {"port 70000", [](wire::PinnedClientConfig& c) { c.passiveListeningPort.set(70000); }, false},
        {"port 2^64-1", [](wire::PinnedClientConfig& c) { c.passiveListeningPort.set(UINT64_MAX); }, false},
        {"long method", [](wire::PinnedClientConfig& c) { c.clusterNodesChooseMethod.set(std::string(65, 'm')); }, false},
        {"many nodes", [](wire::PinnedClientConfig& c) { c.clusterNodes.set(ClusterNodeList(257)); }, false},
    };
    for (const auto& c : cases) {
        wire::PinnedClientConfig cfg;
        c.change(cfg);
        EXPECT_EQ(cfg.validate(), c.valid) << c.what;
    }
    wire::PinnedClientConfig cfg;
    cfg.passiveListeningPort.set(70000);
    std::string archive = wire::recordArchive(cfg);
    wire::PinnedClientConfig back;
    try {
        wire::readRecordArchive(archive, back);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid wire::PinnedClientConfig record -- passiveListeningPort is not valid:\n\t"
                               "The value cannot be greater than 65535.");
    }
    wire::SpawnPinnedClientSupportSessionDetails spawn;
    spawn.supportSessionKey.set(std::string(257, 'k'));
    EXPECT_FALSE(spawn.validate());
}

TEST(ObjectArchive, PinnedClientWithMask)
{
    wire::PinnedClient pc = fullPinnedClient();
    wire::QuavItemMask onlyItem;
    onlyItem.set(4); // computerName
    onlyItem.set(3); // quavGroupId
    onlyItem.set(1); // type
    EXPECT_EQ(wire::recordArchive(pc, &onlyItem),
              "|Lwire::QuavItem|1150|type=1|quavGroupId=private:3|computerName=host|\t");

    wire::PinnedClientMask some;
    some.set(4);
    some.set(42);
    some.set(44);
    std::string text = wire::recordArchive(pc, &some);
    EXPECT_EQ(text, "|Lwire::PinnedClient|1151|CPU=|uptime=123456|\twire::QuavItem|1150|computerName=host|\t");
    pc.CPU.clear();
    text = wire::recordArchive(pc, &some);
    wire::PinnedClient back;
    back.computerName.set("old");
    readInto(back, text);
    EXPECT_EQ(back.computerName.get(), "host");
    EXPECT_EQ(back.uptime.get(), 123456);
    EXPECT_FALSE(back.CPU.isSet());
    EXPECT_FALSE(back.type.isSet()) << "sections clear their class before reading";

    struct Wrong {};
    MetaClass<Wrong> wrongClass;
    AttributeSetBase wrongMask(&wrongClass);
    try {
        wire::recordArchive(pc, &wrongMask);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("writeToArchive -- could not find MetaClassBase ("), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(") in given MetaClassBase's (wire::PinnedClient) inheritance chain"),
                  std::string::npos);
    }
}

TEST(ObjectArchive, FullRecordRoundTrip)
{
    const wire::PinnedClient pc = fullPinnedClient();
    std::string text = wire::recordArchive(pc);
    wire::PinnedClient back;
    readInto(back, text);
    const MetaClassBase* mc = wire::PinnedClient::staticMetaClass();
    for (uint32_t i = 0; i < mc->attributeCount(); ++i) {
        const MetaAttributeBase* m = mc->findAttributeOnChain(i);
        EXPECT_TRUE(m->attributeOf(&back)->isSet()) << m->name();
        EXPECT_TRUE(m->attributeOf(&back)->compareAny(kCmpEq, m->attributeOf(&pc)->getAny())) << m->name();
    }
    EXPECT_EQ(wire::recordArchive(back), text);
}

TEST(ObjectArchive, ReadingAcrossClasses)
{
    wire::QuavItem item;
    item.name.set("n");
    wire::PinnedClient pc;
    pc.CPU.set("1");
    readInto(pc, wire::recordArchive(item));
    EXPECT_FALSE(pc.CPU.isSet());
    EXPECT_EQ(pc.name.get(), "n");

    wire::PinnedClient src;
    src.CPU.set("2");
    wire::QuavItem target;
    target.name.set("keep?");
    readInto(target, wire::recordArchive(src));
    EXPECT_FALSE(target.name.isSet());
    EXPECT_FALSE(target.type.isSet());

    wire::PinnedClient truncated;
    try {
        readInto(truncated, "|Lwire::QuavItem|1150|");
        FAIL();
    } catch (const UnarchiveError& e) {
        EXPECT_NE(std::string(e.what()).find("failed to read delimited string value"), std::string::npos);
    }
    std::string binary = "|B" + bytes({1, 2, 3});
    wire::PinnedClient untouched;
    untouched.CPU.set("x");
    readInto(untouched, binary);
    EXPECT_EQ(untouched.CPU.get(), "x");
}

// A newer sender's attributes are stepped over, whatever their form.
TEST(ObjectArchive, UnknownAttributesAreSkipped)
{
    const std::string unknownValues[] = {
        "plain|",
        "with=equals;and=more|",
        "[3|1|2|3|]",
        "[2|(k|,v|)(a=b|,c|)]",
        "AASB1151|[1|(1151|,[2|1|2|])]",
        "AASB4294967295|",
        "[not a count|",
        "1|nid=4;hn=x|",
    };
    for (const auto& value : unknownValues) {
        std::string text = "|Lwire::PinnedClientDeployTimeInfo|1128|futureField=" + value + "name=N|tag=T|\t";
        wire::PinnedClientDeployTimeInfo info;
        readInto(info, text);
        EXPECT_EQ(info.name.get(), "N") << value;
        EXPECT_EQ(info.tag.get(), "T") << value;
    }
}

TEST(AttributeSetArchive, ReadForms)
{
    wire::PinnedClientMask mask;
    mask.set(0);
    mask.set(2);
    mask.set(19);
    for (bool d : {true, false}) {
        std::string text = maskArchive(mask, d);
        Unarchiver u(text);
        wire::PinnedClientMask back;
        back.readFromArchive(u, kNoClassId);
        EXPECT_TRUE(AttributeSetBase::equalMasks(back, mask)) << d;
        EXPECT_EQ(back.metaClass(), wire::PinnedClient::staticMetaClass());
    }
    // The expected class decides; the archive's own id is not compared.
    {
        std::string text = maskArchive(mask, true);
        Unarchiver u(text);
        AttributeSetBase asItem;
        asItem.readFromArchive(u, 1150);
        EXPECT_EQ(asItem.toString(), "AttributeSet<wire::QuavItem> [id,name]");
    }
    {
        std::string text = maskArchive(AttributeSetBase(), true);
        Unarchiver u(text);
        wire::PinnedClientMask back;
        back.readFromArchive(u, kNoClassId);
        EXPECT_EQ(back.metaClass(), nullptr);
        EXPECT_EQ(back.size(), 0u);
    }
    const std::pair<std::string, std::string> faults[] = {
        {"|LAAS", "readFromArchive -- for AttributeSet failed to read magic chars"},
        {"|LXYZW1151|", "readFromArchive -- for AttributeSet incorrect magic chars [XYZW]"},
        {"|LAASBx|", "readFromArchive -- for AttributeSet received class id not registered 0"},
        {"|LAASB4294967296|", "failed to read delimited value"},
        {"|LAASB1151", "failed to read delimited value"},
        {"|LAASB999|[0|]", "readFromArchive -- for AttributeSet received class id not registered 999"},
        {"|LAASB1151|[0|]",
         "readFromArchive -- found no relation between serialized AttributeSet data and expected class type 4294967295"},
        {"|LAASB1151|[1|(50|,[1|1|])]",
         "readFromArchive -- found no relation between serialized AttributeSet data and expected class type 4294967295"},
        {"|LAASB1151|[5|(1151|,[1|1|])]", "failed to read delimited value"},
    };
    for (const auto& [text, reason] : faults) {
        Unarchiver u(text);
        AttributeSetBase m;
        try {
            m.readFromArchive(u, kNoClassId);
            ADD_FAILURE() << text;
        } catch (const UnarchiveError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << text << " -> " << e.what();
        }
    }
    const std::string one = "|LAASB1|[0|]";
    Unarchiver u(one);
    AttributeSetBase m;
    try {
        m.readFromArchive(u, 4242);
        FAIL();
    } catch (const UnarchiveError& e) {
        EXPECT_NE(std::string(e.what()).find("expected class id not registered 4242"), std::string::npos);
    }
}

TEST(DeployTimeInfo, StoredAndReadBack)
{
    wire::PinnedClientDeployTimeInfo info;
    info.name.set("only the name");
    Properties store;
    wire::setDeployTimeInfo(store, info);
    std::string stored = store.readValue("deployTimeInfo", "", "MassDeploySettings");
    ASSERT_EQ(stored.substr(0, 2), "|L");
    for (const std::string& form : {stored, dato::ar::toStoredBase64(stored)}) {
        wire::PinnedClientDeployTimeInfo back = wire::deployTimeInfoFromStored(form);
        EXPECT_EQ(back.name.get(), "only the name");
        const MetaClassBase* mc = wire::PinnedClientDeployTimeInfo::staticMetaClass();
        for (uint32_t i = 1; i < mc->attributeCount(); ++i)
            EXPECT_FALSE(mc->findAttributeOnChain(i)->attributeOf(&back)->isSet()) << i;
    }
    EXPECT_FALSE(wire::deployTimeInfoFromStored("").name.isSet());
    EXPECT_THROW(wire::deployTimeInfoFromStored("6%%%%"), UnarchiveError);
}

// Every byte flipped and every prefix of valid archives: a clean error or a
// valid record, never a crash.
TEST(Mutation, FlipAndTruncateEveryByte)
{
    wire::PinnedClientConfig cfg;
    cfg.statsUpdateAttributes.mutableValue().set(42);
    cfg.passiveListeningPort.set(5832);
    cfg.clusterNodesOptions.set({{"a", "b"}});
    RClusterNodeInfo node;
    node.nodeID = 2;
    cfg.clusterNodes.set({node});
    cfg.clusterPreferredNode.set(node);
    wire::SpawnPinnedClientSupportSessionDetails spawn;
    spawn.pinnedInstallId.set(PinnedInstallId(9));
    spawn.supportSessionKey.set("key");
    spawn.quietUi.set(QuietMode(2));
    // Every strict prefix of a record is refused; a flipped byte that is
    // still read gives a record that archives to one stable form.
    auto check = [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        const std::string sample = wire::recordArchive(record);
        auto read = [](const std::string& text) {
            Record r;
            wire::readRecordArchive(text, r);
            return r;
        };
        for (size_t i = 0; i < sample.size(); ++i) {
            EXPECT_THROW(read(sample.substr(0, i)), std::runtime_error) << "prefix " << i << " of " << sample;
            for (unsigned char flip : {0x01, 0x80, 0xFF}) {
                std::string m = sample;
                m[i] = static_cast<char>(m[i] ^ flip);
                std::string again;
                try {
                    again = wire::recordArchive(read(m));
                } catch (const std::runtime_error&) {
                    continue;
                }
                std::string third;
                try {
                    third = wire::recordArchive(read(again));
                } catch (const std::runtime_error& e) {
                    // A mask left bound but empty archives as an empty map,
                    // which reading refuses by design; nothing else may.
                    EXPECT_NE(again.find("=AASB1151|[0|]"), std::string::npos) << again;
                    EXPECT_NE(std::string(e.what()).find(" -- found no relation between serialized AttributeSet"),
                              std::string::npos)
                        << e.what();
                    continue;
                }
                EXPECT_EQ(again, third) << "flip " << int(flip) << " at " << i;
            }
        }
    };
    check(fullPinnedClient());
    check(cfg);
    check(spawn);
}

} // namespace
