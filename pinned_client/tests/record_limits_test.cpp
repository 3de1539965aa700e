// The pinned records' attribute limits, table against schema: each limit
// passes at its bound and fails one past it with its message, an unset
// attribute passes all but Required, and no other attribute is validated.
#include "objectmodel/Attribute.h"
#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/QuavItem.h"

#include <gtest/gtest.h>

#include <set>

namespace {

enum Kind { kRequired, kMaxSize, kMin, kMax };

struct Limit {
    const char* attribute;
    Kind kind;
    long long limit;
};

// A value of the attribute's type with `n` bytes, entries or the value n.
boost::any valueOf(const std::type_info& t, long long n)
{
    const size_t size = n < 0 ? 0 : static_cast<size_t>(n);
    if (t == typeid(std::string))
        return std::string(size, 'x');
    if (t == typeid(ByteList))
        return ByteList(size, 7);
    if (t == typeid(NetworkInterfaceList))
        return NetworkInterfaceList(size);
    if (t == typeid(StringMap)) {
        StringMap m;
        for (size_t i = 0; i < size; ++i)
            m["k" + std::to_string(i)] = "v";
        return m;
    }
    if (t == typeid(int))
        return static_cast<int>(n);
    ADD_FAILURE() << "no test value for " << t.name();
    return {};
}

// The validation's own message, without the attribute's heading line.
std::string validate(dato::mo::AttributeBase& a)
{
    std::string text;
    if (a.validate(&text))
        return std::string();
    const size_t tab = text.rfind('\t');
    return tab == std::string::npos ? text : text.substr(tab + 1);
}

template <class Record>
void checkLimits(const std::vector<Limit>& limits)
{
    const dato::mo::MetaClassBase* mc = Record::staticMetaClass();
    std::set<std::string> named;
    for (const Limit& l : limits) {
        SCOPED_TRACE(std::string(mc->name()) + "." + l.attribute);
        named.insert(l.attribute);
        const dato::mo::MetaAttributeBase* meta = nullptr;
        for (uint32_t i = 0; i < mc->attributeCount() && !meta; ++i)
            if (mc->findAttributeOnChain(i)->name() == l.attribute)
                meta = mc->findAttributeOnChain(i);
        ASSERT_NE(meta, nullptr);
        Record record;
        dato::mo::AttributeBase& a = *meta->attributeOf(dynamic_cast<void*>(&record));
        if (l.kind == kRequired) {
            EXPECT_EQ(validate(a), "No value was given.");
            continue;
        }
        EXPECT_EQ(validate(a), "") << "unset passes";
        const std::string n = std::to_string(l.limit);
        switch (l.kind) {
        case kMaxSize:
            a.setAny(valueOf(meta->valueType(), l.limit));
            EXPECT_EQ(validate(a), "");
            a.setAny(valueOf(meta->valueType(), l.limit + 1));
            EXPECT_EQ(validate(a), "The length cannot be longer than " + n + ".");
            break;
        case kMin:
            a.setAny(valueOf(meta->valueType(), l.limit));
            EXPECT_EQ(validate(a), "");
            a.setAny(valueOf(meta->valueType(), l.limit - 1));
            EXPECT_EQ(validate(a), "The value must be at least " + n + ".");
            break;
        case kMax:
            a.setAny(valueOf(meta->valueType(), l.limit));
            EXPECT_EQ(validate(a), "");
            a.setAny(valueOf(meta->valueType(), l.limit + 1));
            EXPECT_EQ(validate(a), "The value cannot be greater than " + n + ".");
            break;
        case kRequired:
            break;
        }
    }
    // The class's own attributes outside the table carry no validator.
    for (const auto& meta : mc->attributes()) {
        if (!named.count(meta->name())) {
            EXPECT_EQ(meta->validator(), nullptr) << mc->name() << "." << meta->name();
        }
    }
}

TEST(RecordLimits, QuavItem)
{
    checkLimits<wire::QuavItem>({{"type", kRequired, 0},
                                 {"name", kMaxSize, 128},
                                 {"computerName", kMaxSize, 128},
                                 {"tag", kMaxSize, 64},
                                 {"publicSiteAddress", kMaxSize, 128},
                                 {"comments", kMaxSize, 1024}});
}

TEST(RecordLimits, PinnedClient)
{
    checkLimits<wire::PinnedClient>({{"passiveListenPort", kMin, 1},
                                     {"passiveListenPort", kMax, 65535},
                                     {"fqdn", kMaxSize, 128},
                                     {"thumbnail", kMaxSize, 8192},
                                     {"operatingSystem", kMaxSize, 128},
                                     {"networkInterfaces", kMaxSize, 32},
                                     {"publicIP", kMaxSize, 64},
                                     {"privateIP", kMaxSize, 64},
                                     {"consoleUser", kMaxSize, 128},
                                     {"CPU", kMaxSize, 64},
                                     {"disk", kMaxSize, 64},
                                     {"domain", kMaxSize, 64},
                                     {"workgroup", kMaxSize, 64}});
}

TEST(RecordLimits, DeployTimeInfo)
{
    checkLimits<wire::PinnedClientDeployTimeInfo>({{"maxOfflineSecs", kMin, 0},
                                                   {"tag", kMaxSize, 64},
                                                   {"comments", kMaxSize, 1024},
                                                   {"publicSiteAddress", kMaxSize, 128},
                                                   {"quavGroupTypeAndCodeName", kMaxSize, 64},
                                                   {"attendedSupportAccessPolicyCodeName", kMaxSize, 64},
                                                   {"unattendedSupportAccessPolicyCodeName", kMaxSize, 64},
                                                   {"quavPolicyCodeName", kMaxSize, 64},
                                                   {"name", kMaxSize, 128}});
}

TEST(RecordLimits, TwoFailuresGiveBothMessages)
{
    wire::PinnedClient pc;
    pc.fqdn.set(std::string(129, 'f'));
    pc.CPU.set(std::string(65, 'c'));
    pc.type.set(kQuavItemTypePinnedClient);
    std::string text;
    EXPECT_FALSE(pc.validate(&text));
    EXPECT_NE(text.find("The length cannot be longer than 128."), std::string::npos) << text;
    EXPECT_NE(text.find("\n"), std::string::npos) << text;
    EXPECT_NE(text.find("The length cannot be longer than 64."), std::string::npos) << text;
}

} // namespace
