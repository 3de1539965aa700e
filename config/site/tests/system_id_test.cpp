#include "config/site/SystemId.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

class SystemId : public ::testing::Test {
protected:
    void SetUp() override
    {
        sources_.machineDir = dir_ + "/etc/zvclient";
        sources_.userDir = dir_ + "/home/.config/zvclient";
        sources_.dmiDir = dir_ + "/dmi";
    }
    void writeDmi(const std::string& raw)
    {
        std::filesystem::create_directories(sources_.dmiDir + "/entries/1-0");
        std::ofstream(sources_.dmiDir + "/entries/1-0/raw", std::ios::binary) << raw;
    }
    zvtest::TempDir tmp_{"zv-sysid-test"};
    std::string dir_ = tmp_.path();
    site::SystemIdSources sources_;
};

// A type-1 structure: length 0x1b, strings 1..4, UUID bytes 00..0f.
std::string systemEntry()
{
    std::string raw = {0x01, 0x1b, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04};
    for (int i = 0; i < 16; ++i)
        raw.push_back(static_cast<char>(i));
    raw += std::string{0x06, 0x05, 0x06};
    raw += std::string("Maker Inc\0Box 9000\0v1\0SER-123   \0\0", 34);
    return raw;
}

TEST_F(SystemId, UserScopeIsCreatedOnceAndStaysTheSame)
{
    sources_.privileged = false;
    auto first = site::get_scoped_system_id(site::kUserScope, sources_);
    EXPECT_EQ(first["scope"], "user");
    ASSERT_TRUE(first["id"].is_string());
    EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(first["smbios"].is_null()); // no tables here: the fallback
    EXPECT_TRUE(std::filesystem::exists(sources_.userDir + "/system_id.ini"));
    EXPECT_EQ(site::get_scoped_system_id(site::kUserScope, sources_)["id"], first["id"]);
    // The machine scope is a different identity.
    sources_.privileged = true;
    auto machine = site::get_scoped_system_id(site::kMachineScope, sources_);
    EXPECT_EQ(machine["scope"], "machine");
    EXPECT_NE(machine["id"], first["id"]);
}

TEST_F(SystemId, MachineScopeWithoutRightsAndBadScopes)
{
    sources_.privileged = false;
    EXPECT_THROW(site::get_scoped_system_id(site::kMachineScope, sources_), ScopedSystemIdPrivilegeException);
    EXPECT_FALSE(std::filesystem::exists(sources_.machineDir));
    for (int scope : {0, 3, -1}) {
        try {
            site::get_scoped_system_id(scope, sources_);
            ADD_FAILURE() << scope;
        } catch (const ScopedSystemIdPrivilegeException&) {
            ADD_FAILURE() << scope;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid InstallScope given to get_scoped_system_id");
        }
    }
    // Once an administrator made it, anybody may read it.
    sources_.privileged = true;
    auto made = site::get_scoped_system_id(site::kMachineScope, sources_);
    sources_.privileged = false;
    EXPECT_EQ(site::get_scoped_system_id(site::kMachineScope, sources_)["id"], made["id"]);
}

TEST_F(SystemId, SmbiosIdentityIsReportedWhereReadable)
{
    writeDmi(systemEntry());
    auto id = site::get_scoped_system_id(site::kUserScope, sources_);
    ASSERT_TRUE(id["smbios"].is_object());
    EXPECT_EQ(id["smbios"]["uuid"], "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_EQ(id["smbios"]["manufacturer"], "Maker Inc");
    EXPECT_EQ(id["smbios"]["product"], "Box 9000");
    EXPECT_EQ(id["smbios"]["serial"], "SER-123");
}

TEST(SmbiosEntry, MalformedEntriesGiveNothingOrEmptyFields)
{
    std::string good = systemEntry();
    std::string noUuid = good;
    for (int i = 8; i < 24; ++i)
        noUuid[i] = '\xff';
    std::string badIndex = good;
    badIndex[7] = 9; // serial names a string that is not there
    struct Case {
        const char* name;
        std::string raw;
        bool parsed;
        const char* uuid;
        const char* serial;
    } cases[] = {
        {"empty", "", false, "", ""},
        {"other type", std::string("\x02") + good.substr(1), false, "", ""},
        {"length beyond data", good.substr(0, 20), false, "", ""},
        {"unterminated strings", good.substr(0, good.size() - 2), false, "", ""},
        {"uuid not set", noUuid, true, "", "SER-123"},
        {"string index out of range", badIndex, true, "03020100-0504-0706-0809-0a0b0c0d0e0f", ""},
    };
    for (const auto& c : cases) {
        auto id = site::parseSmbiosSystemEntry(c.raw);
        ASSERT_EQ(id.has_value(), c.parsed) << c.name;
        if (id) {
            EXPECT_EQ(id->uuid, c.uuid) << c.name;
            EXPECT_EQ(id->serial, c.serial) << c.name;
        }
    }
}

} // namespace
