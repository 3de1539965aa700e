/*
 * Three writer threads and three reader threads work on the same process-wide site values and
 * arguments at once, and the results are checked only after all of them are joined. Each writer
 * has its own job, so the final values can be predicted. The test ends by emptying both stores,
 * since they outlive it.
 */
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The site-file reader stores values while other threads read them, and
// argument lists are built while the arguments are recorded.
TEST(EnvironmentThreadsTest, SiteValuesAndArgumentsUnderOneLock)
{
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 0; i < 2000; ++i)
            CEnvironment::SetSiteValue("K" + std::to_string(i % 7), std::to_string(i));
    });
    threads.emplace_back([] {
        for (int i = 0; i < 200; ++i)
            CEnvironment::SetSiteValues({ { "COMPANY", "acme" } });
    });
    threads.emplace_back([] {
        for (int i = 0; i < 500; ++i)
            CEnvironment::setArgs(std::vector<std::string> { "/opt/zv/client", std::to_string(i) });
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                CEnvironment::GetSiteValue("K" + std::to_string(i % 7), "");
                if (i % 10 == 0)
                    (void)CCmdLineArgs().count();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Only one thread writes K0, last at i = 1995 (7 * 285), so that value must stand if the key
    // is present.
    EXPECT_EQ(CEnvironment::GetSiteValue("K0", "gone"), CEnvironment::GetSiteValues().count("K0") ? "1995" : "gone");
    EXPECT_EQ(CCmdLineArgs().get(0), "/opt/zv/client");
    CEnvironment::ClearSiteValues();
    CEnvironment::setArgs(std::vector<std::string> {});
}

} // namespace
