#include "pinned_client/PinnedClientStats.h"

#include "connection/COmniraConnectionFactory.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/Socket/src/InterfaceEnum.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/CFile.h"
#include "misc/util/compressed_string.h"
#include "misc/util/file_functions.h"

#include <cstdio>
#include <exception>

namespace pinned {

std::string cutText(const std::string& text, size_t limit, const char* what)
{
    if (text.size() <= limit)
        return text;
    std::string cut = text.substr(0, limit - 3) + "...";
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "truncating %s since it exceeds predefined limits [%s] -> [%s]\n", what,
                text.c_str(), cut.c_str());
    return cut;
}

void cutDiskEntries(StringMap& disk)
{
    if (disk.size() <= kDiskLimit)
        return;
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "truncating disk entries [%zu] since it exceeds predefined limits [%zu]\n",
                disk.size(), kDiskLimit);
    auto it = disk.begin();
    std::advance(it, kDiskLimit);
    disk.erase(it, disk.end());
}

// The record allows 32 interfaces: a longer list would make the upload
// break the record's own limit, so it is cut like the disk map.
void cutInterfaces(NetworkInterfaceList& interfaces)
{
    if (interfaces.size() <= kInterfaceLimit)
        return;
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING,
                "truncating network interfaces [%zu] since it exceeds predefined limits [%zu]\n", interfaces.size(),
                kInterfaceLimit);
    interfaces.resize(kInterfaceLimit);
}

std::string cpuText(double loadAverage)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%03.2f", loadAverage);
    return pack_literal_ex_tr(buffer);
}

std::string grabScreenThumbnail()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    std::string thumbnail;
    if (CEnvironment::GetSiteValue("QA") != "1")
        return thumbnail;
    try {
        const std::string path = CEnvironment::ResourceDir().getPath() + "load_testing_screengrab.bmp";
        if (pathExists(path))
            thumbnail = compressString(readString(path), 2);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "exception capturing screenshot -- %s\n", e.what());
        thumbnail.clear();
    }
    if (thumbnail.size() > kThumbnailLimit) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "truncating thumbnail since it exceeds predefined limits\n");
        thumbnail.resize(kThumbnailLimit);
    }
    return thumbnail;
}

wire::PinnedClientMask collectPinnedClientStats(wire::PinnedClient& record, const wire::PinnedClientMask& requested,
                                                bool enabled, bool isDrone, int port, CConnectionFactory* factory)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG3, "Collecting stats: %s\n", requested.toString().c_str());
    const bool first = !record.computerName.isSet();
    wire::PinnedClientMask result;
    auto put = [&result](auto& attribute, auto value, uint32_t ordinal) {
        attribute.set(std::move(value));
        result.set(ordinal);
    };
    using PC = wire::PinnedClient;
#define ZV_PUT(NAME, VALUE) put(record.NAME, VALUE, PC::i_##NAME::ordinal)
#define ZV_ASKED(NAME) requested.test(PC::i_##NAME::ordinal)

    ZV_PUT(computerName, CEnvironment::GetLocalHostName(""));
    ZV_PUT(operatingSystem, cutText(CEnvironment::GetOSDescription(), kTextLimit, "operating system name"));
    ZV_PUT(operatingSystemType, CEnvironment::GetOSType());
    ZV_PUT(isHeadless, true);
    NetworkInterfaceList interfaces;
    EnumerateNetworkInterfaces(interfaces);
    cutInterfaces(interfaces);
    ZV_PUT(networkInterfaces, std::move(interfaces));
    ZV_PUT(supportsPassiveConnections, true);
    ZV_PUT(installMode, (isMachineWideInstall() || isDrone) ? kInstallModeService : kInstallModeUser);
    ZV_PUT(fqdn, cutText(CEnvironment::GetHostName("", 1), kTextLimit, "fqdn"));
    ZV_PUT(unavailableReason, enabled ? kUnavailableNone : kUnavailableDisabled);

    if (ZV_ASKED(thumbnail))
        ZV_PUT(thumbnail, grabScreenThumbnail());
    else if (first || !record.thumbnail.get().empty())
        ZV_PUT(thumbnail, std::string());

    if (ZV_ASKED(consoleUser))
        ZV_PUT(consoleUser, cutText(IsLoginScreenActive() ? EX_TR("Login Screen") : std::string(), kTextLimit,
                                    "console user"));
    else if (first || !record.consoleUser.get().empty())
        ZV_PUT(consoleUser, std::string());

    if (ZV_ASKED(CPU))
        ZV_PUT(CPU, cutText(cpuText(CEnvironment::GetLoadAverage()), kCpuLimit, "cpu"));
    else if (first || !record.CPU.get().empty())
        ZV_PUT(CPU, std::string());

    if (ZV_ASKED(disk)) {
        StringMap disk = CEnvironment::GetDiskUsage();
        cutDiskEntries(disk);
        ZV_PUT(disk, std::move(disk));
    } else if (first || !record.disk.get().empty()) {
        ZV_PUT(disk, StringMap());
    }

    if (ZV_ASKED(uptime))
        ZV_PUT(uptime, static_cast<long long>(CEnvironment::GetUptimeSeconds()));
    else if (first || record.uptime.get() == 0)
        ZV_PUT(uptime, 0LL);

    if (ZV_ASKED(passiveListenPort)) {
        if (port >= 1 && port <= 65535)
            ZV_PUT(passiveListenPort, port);
    } else if (first || record.passiveListenPort.get() == 0) {
        ZV_PUT(passiveListenPort, 0);
    }

    if (ZV_ASKED(manualProxyInfo)) {
        ManualProxyInfo proxy;
        if (!factory || !factory->manualProxyConfiguration(proxy))
            proxy = ManualProxyInfo();
        ZV_PUT(manualProxyInfo, std::move(proxy));
    }
#undef ZV_PUT
#undef ZV_ASKED
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG3, "Collected the following stats: %s\n", result.toString().c_str());
    return result;
}

} // namespace pinned
