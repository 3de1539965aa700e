// Each archiver's key table against the test appliance's own tables, which
// are written without this code: key, attribute, ordinal and value form.
#include "pinned_client/archivers/StableArchivers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <tuple>

namespace {

std::string applianceTables()
{
    const std::string command = std::string("cd '") + ZV_APPLIANCE_DIR + "' && " + ZV_PYTHON +
                                " -B -m zvappliance.pinned_keys";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    if (!pipe)
        return out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        out.append(buffer.data(), n);
    return out;
}

std::string formOf(const std::type_info& t)
{
    if (t == typeid(std::string))
        return "text";
    if (t == typeid(bool))
        return "bool";
    if (t == typeid(int) || t == typeid(long long) || t == typeid(clocks::Sec))
        return "int";
    if (t == typeid(unsigned long) || t == typeid(CEnvironment::OSTypeValue))
        return "uint";
    if (t == typeid(PinnedClientConnectionType))
        return "enum";
    if (t == typeid(PinnedClientInstallMode))
        return "install_mode";
    if (t == typeid(PinnedClientUnavailableReason))
        return "unavailable_reason";
    if (t == typeid(CGuid))
        return "guid";
    if (t == typeid(StringMap))
        return "map";
    if (t == typeid(ManualProxyInfo))
        return "proxy";
    if (t == typeid(NetworkInterfaceList))
        return "interfaces";
    if (t == typeid(ClusterNodeList))
        return "nodes";
    if (t == typeid(OptionalClusterNode))
        return "node";
    if (t == typeid(wire::PinnedClientMask))
        return "keys";
    return std::string("?") + t.name();
}

using Row = std::tuple<std::string, std::string, uint32_t, std::string>;

// The table as the archiver itself has it: one key per selected ordinal.
template <class Archiver, class Mask>
std::set<Row> archiverTable()
{
    std::set<Row> rows;
    Archiver archiver;
    const Mask all = Mask::full();
    for (uint32_t i = 0; i < all.size(); ++i) {
        Mask one;
        one.set(i);
        pinned::StableKeySet keys;
        archiver.collectKeys(one, keys);
        if (keys.empty())
            continue;
        const auto* meta = Archiver::Record::staticMetaClass()->findAttributeOnChain(i);
        rows.emplace(*keys.begin(), meta->name(), i, formOf(meta->valueType()));
    }
    return rows;
}

std::set<Row> applianceTable(const nlohmann::json& tables, const char* name)
{
    std::set<Row> rows;
    for (const auto& r : tables.at(name))
        rows.emplace(r[0].get<std::string>(), r[1].get<std::string>(), r[2].get<uint32_t>(), r[3].get<std::string>());
    return rows;
}

TEST(ApplianceKeyTables, MatchTheArchivers)
{
    const std::string text = applianceTables();
    ASSERT_FALSE(text.empty()) << "the appliance printed no tables";
    const nlohmann::json tables = nlohmann::json::parse(text);
    using DeployMask = dato::mo::AttributeSet<wire::PinnedClientDeployTimeInfo, dato::mo::AttributeSetBase>;
    EXPECT_EQ((archiverTable<pinned::PinnedClientStableArchiver, wire::PinnedClientMask>()),
              applianceTable(tables, "pinned_client"));
    EXPECT_EQ((archiverTable<pinned::PinnedClientConfigStableArchiver, wire::PinnedClientConfigMask>()),
              applianceTable(tables, "config"));
    EXPECT_EQ((archiverTable<pinned::PinnedClientDeployTimeInfoStableArchiver, DeployMask>()),
              applianceTable(tables, "deploy_time_info"));
}

} // namespace
