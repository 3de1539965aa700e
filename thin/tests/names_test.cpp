#include "thin/ThinEnvironment.h"
#include "thin/ThinMessageTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ThinNames, MessageTypeNames)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "thinFAST"},
        {1, "thinResponseRequested"},
        {3, "thinCompressStream"},
        {128, "thinSLOW"},
        {132, "thinCompressReset"},
        {17825893, "thinPinnedAuthenticate"},
        {131344, "thinServerResourceResponse"},
        {1179907, "thinRepLoginChallenge"},
        {1048686, "thinPromptingPopupNotify"},
        {19923045, "thinAccountDiscovery"},
        {33554447 + 100, "thinPromptingCancelPrompt"},
        {13, "unknown"},
        {17825792 + 109, "unknown"},
        {0xFFFFFFFFu, "unknown"},
    };
    for (auto [type, name] : cases)
        EXPECT_STREQ(thinMessageTypeName(type), name) << type;
    EXPECT_EQ(thinPinnedAuthenticate, 17825893u);
    EXPECT_EQ(thinEphemeralCertificateGot, 20971622u);
}

TEST(ThinNames, TypeTableHasItsRowsAndUniqueNames)
{
    std::set<std::string> names;
    size_t rows = 0;
    // The numbered ranges of the catalogue.
    const std::pair<uint32_t, uint32_t> ranges[] = {
        {0, 256},           {131072, 132300},   {1048576, 1049600}, {1179648, 1180500}, {2097152, 2097300},
        {16777216, 16777400}, {17825792, 17825950}, {18874368, 18874500}, {19922944, 19923100},
        {20971520, 20971650}, {33554432, 33554600},
    };
    for (auto [lo, hi] : ranges)
        for (uint32_t t = lo; t < hi; ++t)
            if (std::strcmp(thinMessageTypeName(t), "unknown") != 0) {
                ++rows;
                names.insert(thinMessageTypeName(t));
            }
    EXPECT_EQ(rows, 299u);
    EXPECT_EQ(names.size(), 299u);
    EXPECT_EQ(names.count("thinReserved"), 0u);
}

TEST(ThinNames, FirstLookupFromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<const char*> got(8);
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&got, i] { got[i] = thinEnvironmentName(ENV_CLIENT_TIMESTART); });
    for (auto& t : threads)
        t.join();
    for (const char* g : got)
        EXPECT_STREQ(g, "ENV_CLIENT_TIMESTART");
}

TEST(ThinNames, EnvironmentNames)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "ENV_RESERVED"},      {1, "ENV_CLIENT_VERSION"},          {11, "ENV_VOD_CAP_FILE"},
        {12, "ENV_VOD_CAP_SCREENSHARING"}, {26, "ENV_AV_CHAT"},       {82, "ENV_TIME_OFFSET"},
        {131333, "ENV_CLIENT_TIMESTART"}, {306, "ENV_PINNED_CLIENT_UPGRADE_STATUS"},
        {135431, "ENV_SERVER_FIXEDCONFIG"}, {23, "unknown"},           {300, "unknown"},
    };
    for (auto [id, name] : cases)
        EXPECT_STREQ(thinEnvironmentName(static_cast<ThinEnvironment>(id)), name) << id;
    size_t ids = 0;
    for (uint32_t id = 0; id < 140000; ++id)
        if (std::strcmp(thinEnvironmentName(static_cast<ThinEnvironment>(id)), "unknown") != 0)
            ++ids;
    EXPECT_EQ(ids, 151u);
    EXPECT_EQ(ENV_CAP_NSTV, ENV_VOD_CAP_SCREENSHARING);
}

} // namespace
