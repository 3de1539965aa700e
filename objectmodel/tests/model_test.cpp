// Meta classes, the registry, attributes, masks, validation and object archives.
#include "misc/util/static_init.h"
#include "objectmodel/Actor.h"
#include "objectmodel/tests/test_util.h"
#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/PinnedClientConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace dato::mo;
using dato::ar::Archiver;
using dato::ar::UnarchiveError;
using dato::ar::Unarchiver;

struct Other {};

namespace {

// A small record of its own, with a non-empty default and two rules on one attribute.
#define TEST_SAMPLE_ATTRS(X)                                                    \
    X(0, 1, int, count, DATO_V_NONE, 5)                                         \
    X(1, 2, std::string, label, DATO_V_MAXSIZE(3))                              \
    X(2, 3, int, port, DATO_V_RANGE(1, 65535))

class Sample {
public:
    Sample() { buildMetaClass(this); }
    virtual ~Sample() = default;
    virtual const MetaClassBase* getMetaClass() const { return staticMetaClass(); }
    static MetaClass<Sample>* staticMetaClass()
    {
        static MetaClass<Sample>* const mc = [] {
            using Record = Sample;
            constexpr uint32_t kFirstOrdinal = 0;
            auto& gMeta = meta();
            auto* mc = new MetaClass<Sample>();
            TEST_SAMPLE_ATTRS(DATO_ATTR_BUILD)
            return mc;
        }();
        return mc;
    }
    static bool buildMetaClass(Sample* record)
    {
        staticMetaClass();
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = meta();
        TEST_SAMPLE_ATTRS(DATO_ATTR_BIND)
        return true;
    }
    static const MetaAttributeBase* (&meta())[3]
    {
        static const MetaAttributeBase* m[3];
        return m;
    }
    TEST_SAMPLE_ATTRS(DATO_ATTR_MEMBER)
};

TEST(MetaClassRegistry, KnowsEveryRecordFromStart)
{
    const std::pair<uint32_t, const char*> classes[] = {
        {50, "dato::io::Actor"},
        {1150, "wire::QuavItem"},
        {1151, "wire::PinnedClient"},
        {1120, "wire::PinnedClientConfig"},
        {1128, "wire::PinnedClientDeployTimeInfo"},
        {1127, "wire::SpawnPinnedClientSupportSessionDetails"},
    };
    for (const auto& [id, name] : classes) {
        MetaClassBase* mc = MetaClassRegistry::instance().findClass(id);
        ASSERT_NE(mc, nullptr) << id;
        EXPECT_EQ(mc->name(), name);
        EXPECT_TRUE(mc->isRegistered());
    }
    EXPECT_EQ(Sample::staticMetaClass()->classId(), kNoClassId);
    EXPECT_FALSE(Sample::staticMetaClass()->isRegistered());
}

TEST(MetaClassRegistry, LaterRegistrationReplacesAndEitherUnregisters)
{
    MetaClass<Other> a;
    MetaClass<Other> b;
    a.setClassId(777001);
    b.setClassId(777001);
    EXPECT_EQ(MetaClassRegistry::instance().findClass(777001), &b);
    a.setRegistered(true);
    MetaClassRegistry::instance().unregisterClass(&a);
    EXPECT_EQ(MetaClassRegistry::instance().findClass(777001), nullptr);
}

TEST(PrettyTypeName, Table)
{
    EXPECT_EQ(prettyTypeName(typeid(std::string).name()), "std::string");
    EXPECT_EQ(prettyTypeName(typeid(unsigned long).name()), "unsignedlong");
    EXPECT_EQ(prettyTypeName(typeid(unsigned int).name()), "unsignedint");
    EXPECT_EQ(prettyTypeName(typeid(wire::PinnedClientConfig).name()), "wire::PinnedClientConfig");
    EXPECT_EQ(prettyTypeName("not a mangled name"), "notamangledname");
}

TEST(MetaClassDeathTest, DuplicateAttributeIdAborts)
{
    EXPECT_DEATH(
        {
            auto* mc = new MetaClass<Other>();
            new MetaAttribute<int>(mc, "a", 7, 0, nullptr, nullptr, 0);
            new MetaAttribute<int>(mc, "b", 7, 1, nullptr, nullptr, 0);
        },
        "ERROR: Attribute 'b' with attributeId 7 is a duplicate attributeId within class 'Other'.");
}

TEST(MetaClass, LookupsAndChain)
{
    const MetaClassBase* pc = wire::PinnedClient::staticMetaClass();
    EXPECT_EQ(pc->attributeCount(), 71u);
    EXPECT_EQ(pc->findAttributeById(1)->name(), "pinnedClientType");
    EXPECT_EQ(pc->baseMetaClass()->findAttributeById(1)->name(), "id");
    EXPECT_EQ(pc->findAttributeByName("computerName"), nullptr);
    EXPECT_EQ(pc->findClassById(1150), wire::QuavItem::staticMetaClass());
    EXPECT_EQ(pc->findAttributeOnChain(4)->name(), "computerName");
    EXPECT_EQ(pc->findAttributeOnChain(42)->name(), "CPU");
    EXPECT_EQ(pc->findAttributeOnChain(37)->attributeId(), 113u);
    wire::PinnedClient one;
    wire::PinnedClient two;
    EXPECT_EQ(one.CPU.metaAttribute(), two.CPU.metaAttribute());
    EXPECT_EQ(one.getMetaClass(), two.getMetaClass());
}

// Made before the record classes, so destroyed after everything they made:
// meta classes must still be usable then.
struct ExitProbe {
    bool armed = false;
    ~ExitProbe()
    {
        if (!armed)
            return;
        wire::PinnedClient pc;
        pc.CPU.set("0.5");
        const std::string text = wire::recordArchive(pc);
        const bool found = MetaClassRegistry::instance().findClass(1151) == pc.getMetaClass();
        std::_Exit(found && text.find("CPU=0.5|") != std::string::npos ? 3 : 4);
    }
};
ExitProbe gExitProbe ZV_STATIC_INIT(zvinit::kThreads);

TEST(MetaClassDeathTest, UsableAfterEveryOtherStaticIsGone)
{
    EXPECT_EXIT(
        {
            gExitProbe.armed = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(Attribute, CommonRules)
{
    Sample s;
    EXPECT_FALSE(s.count.isSet());
    EXPECT_TRUE(s.count.isModified());
    EXPECT_EQ(boost::any_cast<int>(s.count.getAny()), 5);
    EXPECT_TRUE(s.count.compareAny(kCmpEq, boost::any(5)));
    std::string out;
    Archiver a(out, "", true);
    s.count.archive(a);
    EXPECT_EQ(out, "|L5|");
    EXPECT_FALSE(s.count.isSet());

    EXPECT_THROW(s.count.setAny(boost::any(5L)), boost::bad_any_cast);
    EXPECT_FALSE(s.count.isSet());
    s.count.setAny(boost::any(9));
    EXPECT_EQ(s.count.get(), 9);
    s.count.applyDefault();
    EXPECT_EQ(s.count.get(), 9);
    s.count.setAny(boost::any());
    EXPECT_FALSE(s.count.isSet());
    EXPECT_EQ(s.count.get(), 5);

    Sample t;
    t.count.copyFrom(s.count, false);
    EXPECT_FALSE(t.count.isSet());
    t.count.copyFrom(s.count, true);
    EXPECT_TRUE(t.count.isSet());
    EXPECT_EQ(t.count.get(), 5);
    EXPECT_THROW(t.count.assign(t.label), std::bad_cast);

    t.count.setModified(false);
    Sample copy(t);
    EXPECT_TRUE(copy.count.isModified());
    EXPECT_TRUE(copy.count.isSet());
    EXPECT_EQ(copy.count.metaAttribute(), t.count.metaAttribute());
}

TEST(Attribute, CompareCodesAndTextMatch)
{
    Sample s;
    s.count.set(3);
    const std::pair<int, bool> codes[] = {{0, false}, {1, false}, {2, true}, {3, false},
                                          {4, false}, {5, true},  {6, true},  {7, false}};
    for (auto [code, expected] : codes)
        EXPECT_EQ(s.count.compareAny(code, boost::any(4)), expected) << code;
    EXPECT_FALSE(s.count.compareAny(kCmpNe, boost::any()));
    EXPECT_FALSE(s.count.compareAny(kCmpNe, boost::any(4L)));

    s.label.set("abc");
    const struct {
        int code;
        const char* right;
        bool expected;
    } matches[] = {{1, "b", true},  {2, "ab", true}, {3, "bc", true}, {3, "abcd", false},
                   {1, "", true},   {2, "", true},   {3, "", true},   {4, "a", false}};
    for (const auto& m : matches)
        EXPECT_EQ(s.label.matchText(m.code, boost::any(std::string(m.right))), m.expected) << m.code << m.right;
    s.label.set("");
    for (int code : {1, 2, 3})
        EXPECT_FALSE(s.label.matchText(code, boost::any(std::string("a"))));
    EXPECT_FALSE(s.count.matchText(1, boost::any(std::string(""))));
}

TEST(Validation, AttributeAndObjectTexts)
{
    Sample s;
    std::string text = "junk";
    EXPECT_TRUE(s.port.validate(&text));
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(s.count.validate(nullptr));

    const std::pair<int, const char*> ports[] = {
        {1, ""},
        {65535, ""},
        {0, "port is not valid:\n\tThe value must be at least 1."},
        {-1, "port is not valid:\n\tThe value must be at least 1."},
        {65536, "port is not valid:\n\tThe value cannot be greater than 65535."},
    };
    for (auto [value, expected] : ports) {
        s.port.set(value);
        EXPECT_EQ(s.port.validate(&text), *expected == '\0') << value;
        EXPECT_EQ(text, expected);
        EXPECT_EQ(s.port.validate(nullptr), *expected == '\0');
    }

    // Two failing rules under one heading, in rule order.
    AttributeValidator<int> both;
    both.addValidation(new detail::AttributeValidation_MinValue<int>(10));
    both.addValidation(new detail::AttributeValidation_MaxValue<int>(-10));
    s.port.set(0);
    EXPECT_FALSE(both.validate(s.port, &text));
    EXPECT_EQ(text, "port is not valid:\n\tThe value must be at least 10.\n\tThe value cannot be greater than -10.");

    wire::QuavItem item;
    item.name.set(std::string(129, 'n'));
    EXPECT_FALSE(item.validate(&text));
    EXPECT_EQ(text, "type is not valid:\n\tNo value was given.\nname is not valid:\n\tThe length cannot be longer than 128.");
    EXPECT_FALSE(item.validate(nullptr));
    item.type.applyDefault();
    item.name.set(std::string(128, 'n'));
    EXPECT_TRUE(item.validate(&text));
    EXPECT_TRUE(text.empty());
}

TEST(AttributeMask, Operations)
{
    wire::QuavItemMask q;
    q.set(0);
    q.set(2);
    EXPECT_EQ(q.toString(), "AttributeSet<wire::QuavItem> [id,name]");
    EXPECT_EQ(wire::QuavItemMask().toString(), "AttributeSet<wire::QuavItem> []");
    EXPECT_EQ(AttributeSetBase().toString(), "<none>");

    AttributeSetBase three(Sample::staticMetaClass());
    wire::PinnedClientMask seventy;
    ASSERT_EQ(seventy.size(), 71u);
    three.set(0);
    seventy.set(0);
    EXPECT_TRUE(AttributeSetBase::equalMasks(three, seventy));
    seventy.set(65);
    EXPECT_FALSE(AttributeSetBase::equalMasks(three, seventy));

    wire::PinnedClientMask a, b;
    EXPECT_FALSE(AttributeSetBase::lessMasks(a, b));
    a.set(3);
    b.set(70);
    EXPECT_TRUE(AttributeSetBase::lessMasks(a, b));
    EXPECT_FALSE(AttributeSetBase::lessMasks(b, a));
    b.set(3);
    a.set(70);
    EXPECT_FALSE(AttributeSetBase::lessMasks(a, b));

    auto full = wire::PinnedClientMask::full();
    EXPECT_EQ(full.count(), 71u);
    std::vector<uint64_t> words;
    boost::to_block_range(full.bits(), std::back_inserter(words));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], ~uint64_t(0));
    EXPECT_EQ(words[1], uint64_t(0x7F)) << "bits above the size stay clear";
}

TEST(AttributeMask, CollectAndCopy)
{
    wire::PinnedClientConfig received;
    received.passiveListeningPort.set(4000);
    received.clusterNodesChooseMethod.set("random");
    wire::PinnedClientConfigMask mask;
    MetaClassBase::collectSetAttributes(*wire::PinnedClientConfig::staticMetaClass(), &received, mask);
    EXPECT_EQ(mask.toString(), "AttributeSet<wire::PinnedClientConfig> [passiveListeningPort,clusterNodesChooseMethod]");

    wire::PinnedClientConfig current;
    current.serverPingFrequency.set(9);
    current.clusterNodesChooseMethod.set("first");
    MetaClassBase::copyMaskedAttributes(*wire::PinnedClientConfig::staticMetaClass(), &current, &received, mask, false);
    EXPECT_EQ(current.passiveListeningPort.get(), 4000u);
    EXPECT_EQ(current.clusterNodesChooseMethod.get(), "random");
    EXPECT_EQ(current.serverPingFrequency.get(), 9u);
}

} // namespace
