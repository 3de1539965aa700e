// Machine statistics: what a collection sets, resets and leaves out, its
// cuts, against the real host name, /proc/uptime and file systems; more
// than 32 interfaces in a private network namespace.
#include "pinned_client/PinnedClientStats.h"

#include "misc/Socket/src/InterfaceEnum.h"
#include "misc/Socket/src/tests/netns_util.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using pinned::collectPinnedClientStats;
using PC = wire::PinnedClient;

namespace {

wire::PinnedClientMask bits(std::initializer_list<uint32_t> ordinals)
{
    wire::PinnedClientMask m;
    for (uint32_t o : ordinals)
        m.set(o);
    return m;
}

const std::initializer_list<uint32_t> kAlways = {
    wire::QuavItem::i_computerName::ordinal, PC::i_operatingSystem::ordinal, PC::i_operatingSystemType::ordinal,
    PC::i_isHeadless::ordinal, PC::i_networkInterfaces::ordinal, PC::i_supportsPassiveConnections::ordinal,
    PC::i_installMode::ordinal, PC::i_fqdn::ordinal, PC::i_unavailableReason::ordinal};
const std::initializer_list<uint32_t> kResettable = {PC::i_thumbnail::ordinal, PC::i_consoleUser::ordinal,
                                                     PC::i_CPU::ordinal,       PC::i_disk::ordinal,
                                                     PC::i_uptime::ordinal,    PC::i_passiveListenPort::ordinal};

double procUptime()
{
    std::ifstream in("/proc/uptime");
    double up = -1;
    in >> up;
    return up;
}

TEST(PinnedStats, FirstAndLaterCollections)
{
    wire::PinnedClient record;
    const auto first = collectPinnedClientStats(record, wire::PinnedClientMask(), true, false, 5900, nullptr);
    wire::PinnedClientMask want = bits(kAlways);
    for (uint32_t o : kResettable)
        want.set(o);
    EXPECT_EQ(first, want) << first.toString();
    EXPECT_EQ(record.computerName.get(), CEnvironment::GetLocalHostName(""));
    EXPECT_TRUE(record.isHeadless.get());
    EXPECT_EQ(record.installMode.get(), kInstallModeUser);
    EXPECT_EQ(record.unavailableReason.get(), kUnavailableNone);
    EXPECT_EQ(record.CPU.get(), "");
    EXPECT_EQ(record.uptime.get(), 0);
    EXPECT_EQ(record.passiveListenPort.get(), 0);
    EXPECT_TRUE(record.disk.get().empty());

    // A request fills CPU, uptime, disk and the port from the real sources.
    const double before = procUptime();
    const auto asked = collectPinnedClientStats(
        record, bits({PC::i_CPU::ordinal, PC::i_uptime::ordinal, PC::i_disk::ordinal, PC::i_passiveListenPort::ordinal}),
        false, true, 5900, nullptr);
    const double after = procUptime();
    EXPECT_EQ(record.CPU.get().rfind("#&%", 0), 0u) << record.CPU.get();
    EXPECT_GE(record.uptime.get(), static_cast<long long>(before) - 1);
    EXPECT_LE(record.uptime.get(), static_cast<long long>(after) + 1);
    EXPECT_EQ(record.disk.get().size(), std::min<size_t>(CEnvironment::GetDiskUsage().size(), pinned::kDiskLimit));
    EXPECT_EQ(record.passiveListenPort.get(), 5900);
    EXPECT_EQ(record.installMode.get(), kInstallModeService) << "a drone is a service";
    EXPECT_EQ(record.unavailableReason.get(), kUnavailableDisabled);
    EXPECT_TRUE(asked.test(PC::i_CPU::ordinal));

    // Not asked again: CPU and the map are reset, a non-zero uptime and port stay out.
    const auto later = collectPinnedClientStats(record, wire::PinnedClientMask(), true, false, 5900, nullptr);
    EXPECT_TRUE(later.test(PC::i_CPU::ordinal));
    EXPECT_EQ(record.CPU.get(), "");
    EXPECT_EQ(later.test(PC::i_disk::ordinal), !CEnvironment::GetDiskUsage().empty());
    if (record.uptime.get() != 0) {
        EXPECT_FALSE(later.test(PC::i_uptime::ordinal));
    }
    EXPECT_FALSE(later.test(PC::i_passiveListenPort::ordinal));
    EXPECT_FALSE(later.test(PC::i_thumbnail::ordinal)) << "an empty thumbnail is not reset again";
    EXPECT_FALSE(later.test(PC::i_manualProxyInfo::ordinal));
}

TEST(PinnedStats, PortAndProxyOnlyWhenAskedAndValid)
{
    for (int port : {0, 65536, -1}) {
        wire::PinnedClient record;
        const auto got = collectPinnedClientStats(record, bits({PC::i_passiveListenPort::ordinal}), true, false, port,
                                                  nullptr);
        EXPECT_FALSE(got.test(PC::i_passiveListenPort::ordinal)) << port;
    }
    wire::PinnedClient record;
    record.manualProxyInfo.set(ManualProxyInfo());
    record.manualProxyInfo.mutableValue().kind = ManualProxyInfo::kHttp;
    const auto got = collectPinnedClientStats(record, bits({PC::i_manualProxyInfo::ordinal}), true, false, 1, nullptr);
    EXPECT_TRUE(got.test(PC::i_manualProxyInfo::ordinal));
    EXPECT_EQ(record.manualProxyInfo.get(), ManualProxyInfo()) << "no factory, no manual proxy";
}

TEST(PinnedStats, Cuts)
{
    LogCapture log({{BC_PINNED_CLIENT, BL_WARNING}});
    const std::string os(200, 'o');
    const std::string cut = pinned::cutText(os, 128, "operating system name");
    EXPECT_EQ(cut, std::string(125, 'o') + "...");
    EXPECT_TRUE(log.contains("truncating operating system name since it exceeds predefined limits [" + os + "] -> [" +
                             cut + "]"));
    EXPECT_EQ(pinned::cutText(std::string(128, 'x'), 128, "fqdn"), std::string(128, 'x'));

    StringMap disk;
    for (int i = 0; i < 70; ++i)
        disk["/mnt/" + std::to_string(100 + i)] = "1";
    pinned::cutDiskEntries(disk);
    ASSERT_EQ(disk.size(), 64u);
    EXPECT_EQ(disk.rbegin()->first, "/mnt/163") << "the 64 smallest keys stay";
    EXPECT_TRUE(log.contains("truncating disk entries [70] since it exceeds predefined limits [64]"));

    EXPECT_EQ(pinned::cpuText(0.5), "#&%0.50");
    EXPECT_EQ(pinned::cpuText(12.25), "#&%12.25");
    EXPECT_EQ(pinned::cpuText(0), "#&%0.00");
    EXPECT_EQ(pinned::grabScreenThumbnail(), "") << "only a QA site grabs the load-testing file";
}

// More interfaces than the record allows, made in a private network
// namespace: the upload keeps the first 32 and warns.
TEST(PinnedStats, MoreThan32InterfacesAreCut)
{
    netnstest::inNetns(
        false,
        [] { return netnstest::sh("ip link add v0 type veth peer name v0p && ip link set v0 up && ip link set v0p up"); },
        [](std::string& failures) {
            std::string batch;
            for (int i = 1; i <= 40; ++i)
                batch += "addr add 10.30." + std::to_string(i) + ".2/24 dev v0\n";
            std::ofstream("/tmp/.zv-ifs-" + std::to_string(getpid())) << batch;
            const std::string file = "/tmp/.zv-ifs-" + std::to_string(getpid());
            const bool added = std::system(("ip -batch " + file + " >/dev/null 2>&1").c_str()) == 0;
            unlink(file.c_str());
            if (!added)
                failures += "could not add the addresses\n";
            NetworkInterfaceList all;
            EnumerateNetworkInterfaces(all);
            if (all.size() <= 32)
                failures += "only " + std::to_string(all.size()) + " interfaces listed\n";
            {
                LogCapture log({{BC_PINNED_CLIENT, BL_WARNING}});
                wire::PinnedClient record;
                collectPinnedClientStats(record, wire::PinnedClientMask(), true, false, 0, nullptr);
                if (record.networkInterfaces.get().size() != 32)
                    failures += "kept " + std::to_string(record.networkInterfaces.get().size()) + "\n";
                if (!log.contains("truncating network interfaces [" + std::to_string(all.size()) +
                                  "] since it exceeds predefined limits [32]"))
                    failures += "no warning\n";
                std::string why;
                if (!record.networkInterfaces.validate(&why))
                    failures += "interfaces invalid: " + why + "\n";
            }
        });
}

} // namespace
