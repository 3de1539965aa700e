// The pinned client's settings over real INI files in a temporary tree: the
// deploy-time information, the reset of the pinned store and the scoped
// system identity.
#include "pinned_client/PinnedClientSettings.h"

#include "config/CINIFileConfigDB.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "objectmodel/Archive.h"

#include <gtest/gtest.h>

using pinned::PinnedClientSettings;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    zvtest::TempDir dir{"pinned-settings"};
    CINIFileConfigDB client{dir.file("settings.ini")};
    CINIFileConfigDB pinnedStore{dir.file("settings.ini"), "Pinned"};
    PinnedClientSettings settings{&client, &pinnedStore};
};

bool allUnset(const wire::PinnedClientDeployTimeInfo& info)
{
    for (const auto& meta : info.getMetaClass()->attributes())
        if (meta->attributeOf(dynamic_cast<const void*>(&info))->isSet())
            return false;
    return true;
}

wire::PinnedClientDeployTimeInfo example()
{
    wire::PinnedClientDeployTimeInfo info;
    info.name.set("desk|1");
    info.maxOfflineSecs.set(3600);
    info.quavPolicyCodeName.set("");
    return info;
}

TEST_F(SettingsTest, DeployTimeInfoStoredReadAndCleared)
{
    EXPECT_TRUE(allUnset(settings.getDeployTimeInfo())) << "nothing stored";
    client.writeValue("deployTimeInfo", "", "MassDeploySettings");
    EXPECT_TRUE(allUnset(settings.getDeployTimeInfo())) << "empty text";

    wire::setDeployTimeInfo(client, example());
    const auto back = settings.getDeployTimeInfo();
    EXPECT_EQ(back.name.get(), "desk|1");
    EXPECT_EQ(back.maxOfflineSecs.get(), 3600);
    EXPECT_TRUE(back.quavPolicyCodeName.isSet());
    EXPECT_FALSE(back.tag.isSet());

    // The base64 form gives the same record as the archive itself.
    client.writeValue("deployTimeInfo", dato::ar::toStoredBase64(wire::deployTimeInfoArchive(example())),
                      "MassDeploySettings");
    EXPECT_EQ(settings.getDeployTimeInfo().name.get(), "desk|1");

    settings.clearDeployTimeInfo();
    EXPECT_TRUE(allUnset(settings.getDeployTimeInfo()));
}

TEST_F(SettingsTest, ParseFlagsAndErrors)
{
    wire::PinnedClientDeployTimeInfo info = example();
    PinnedClientSettings::parseDeployTimeInfo("", info, PinnedClientSettings::kEmptyIsNone);
    EXPECT_TRUE(allUnset(info));
    EXPECT_THROW(PinnedClientSettings::parseDeployTimeInfo("", info, 0), dato::ar::UnarchiveError)
        << "without bit 0 the empty text is a missing header";
    client.writeValue("deployTimeInfo", "6!!!", "MassDeploySettings");
    EXPECT_THROW(settings.getDeployTimeInfo(), dato::ar::UnarchiveError);
    client.writeValue("deployTimeInfo", "|Lgarbage", "MassDeploySettings");
    EXPECT_THROW(settings.getDeployTimeInfo(), dato::ar::UnarchiveError);
}

TEST_F(SettingsTest, ResetClearsThePinnedStoreOnly)
{
    pinnedStore.writeValue("authKey", "k");
    pinnedStore.writeValue("next", "1", "ActiveReconnect");
    pinnedStore.writeValue("next", "2", "PassiveReconnect");
    wire::setDeployTimeInfo(client, example());
    client.writeValue("other", "kept");

    settings.resetPinnedSettings();
    EXPECT_EQ(pinnedStore.readValue("authKey", "absent"), "absent");
    EXPECT_EQ(pinnedStore.readValue("next", "absent", "ActiveReconnect"), "absent");
    EXPECT_EQ(pinnedStore.readValue("next", "absent", "PassiveReconnect"), "absent");
    EXPECT_EQ(client.readValue("other"), "kept");
    EXPECT_EQ(settings.getDeployTimeInfo().name.get(), "desk|1") << "a pin set-up resets after the options are stored";

    // "Pinned" and "pinned" are one section.
    CINIFileConfigDB lower(dir.file("settings.ini"), "pinned");
    lower.writeValue("authKey", "again");
    EXPECT_EQ(pinnedStore.readValue("authKey"), "again");
}

TEST_F(SettingsTest, ScopedSystemId)
{
    EXPECT_EQ(zvtest::exceptionText([&] { settings.getScopedSystemId(); }),
              "the value is empty -- it should have been set earlier");

    struct Row {
        const char* isService;
        int scope;
    };
    for (const Row& r : {Row{"1", 2}, Row{"0", 1}, Row{nullptr, 1}, Row{"x", 1}, Row{"7", 2}}) {
        if (r.isService)
            pinnedStore.writeValue("is_service", r.isService);
        else
            pinnedStore.clearValue("is_service");
        int asked = 0;
        settings.storeScopedSystemId([&](int scope) {
            asked = scope;
            return nlohmann::json{{"scope", scope}, {"id", "abc"}};
        });
        EXPECT_EQ(asked, r.scope) << (r.isService ? r.isService : "absent");
        EXPECT_EQ(pinnedStore.readValue("scoped_system_id"), "{\"id\":\"abc\",\"scope\":" + std::to_string(r.scope) + "}");
        EXPECT_EQ(settings.getScopedSystemId()["scope"], r.scope);
    }

    LogCapture log({{BC_PINNED_CLIENT, BL_ERROR}});
    settings.storeScopedSystemId([](int) -> nlohmann::json { throw std::runtime_error("no identity"); });
    EXPECT_TRUE(log.contains("failed to fetch scoped system id -- no identity")) << "logged, not thrown";

    pinnedStore.writeValue("scoped_system_id", "{broken");
    EXPECT_THROW(settings.getScopedSystemId(), nlohmann::json::parse_error);
}

} // namespace
