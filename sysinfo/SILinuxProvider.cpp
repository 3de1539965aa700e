#include "sysinfo/SILinuxProvider.h"

#include <memory>
#include <utility>
#include <vector>

#include "localisation/CTranslator.h"
#include "misc/util/string_utils.h"
#include "sysinfo/SIManager.h"
#include "sysinfo/SIPlatform.h"
#include "sysinfo/SIProcesses.h"

namespace sysinfo {

namespace {

typedef std::vector<std::string> Texts;

std::string find(const char* name) { return platform().findExecutable(name); }
bool readable(const char* path) { return platform().isReadable(path); }

// Paths found on this machine go into command lines quoted.
std::string q(const std::string& path) { return shellQuote(path); }

Texts translated(const Texts& texts)
{
    Texts out;
    for (const std::string& t : texts)
        out.push_back(EX_TR(t));
    return out;
}

template <typename T, typename... A>
T* add(ASICategory* c, A&&... args)
{
    return static_cast<T*>(c->addSubcategory(std::make_unique<T>(std::forward<A>(args)...)));
}

void text(ASICategory* c, const std::string& command, const char* title, const char* id)
{
    add<CSICmdOutputTextSubcategory>(c, command, c, EX_TR(title), id);
}

void missing(ASICategory* c, const Texts& names, const char* title, const char* id)
{
    add<CSIMissingCommandSubcategory>(c, names, c, EX_TR(title), id);
}

void table(ASICategory* c, const std::string& command, int columns, const std::string& separator, bool collapse,
           bool trimLines, const char* title, const char* id, const Texts& header = {}, const Texts& formats = {})
{
    auto* t = add<CSICmdOutputTableSubcategory>(c, command, columns, separator, collapse, trimLines, c, EX_TR(title),
                                                id);
    t->headerRow() = translated(header);
    t->formats() = formats;
}

// A text subcategory of "p" + suffix, or the notice naming the command.
void textOrNotice(ASICategory* c, const char* command, const std::string& suffix, const char* title, const char* id)
{
    const std::string p = find(command);
    if (p.empty())
        missing(c, {command}, title, id);
    else
        text(c, q(p) + suffix, title, id);
}

void topOrNotice(ASICategory* c, int count, const char* title, const char* id)
{
    const std::string top = find("top");
    if (top.empty())
        missing(c, {"top"}, title, id);
    else
        add<CSITopProcessesSubcategory>(c, c, top, count, EX_TR(title));
}

void networkDevices(ASICategory* c)
{
    const std::string ifconfig = find("ifconfig");
    if (ifconfig.empty())
        missing(c, {"ifconfig"}, "Network Interfaces", "network_interfaces");
    else
        add<CSINetworkDevicesSubcategory>(c, c, ifconfig);
}

}  // namespace

CSIManager::ProviderMaker CSIManager::linuxProviderMaker()
{
    return [](SIReplySink& owner) { return std::make_unique<CSILinuxProvider>(&owner); };
}

// ---- fixed subcategories -----------------------------------------------------------

CSINetworkDevicesSubcategory::CSINetworkDevicesSubcategory(ASICategory* category, const std::string& ifconfigPath)
    : CSICmdOutputTextSubcategory(q(ifconfigPath) + " -a 2>&1", category, EX_TR("Network Interfaces"),
                                  "network_interfaces")
{
}

CSINetworkDevicesSubcategory::~CSINetworkDevicesSubcategory() = default;

CSIStorageFreeSubcategory::CSIStorageFreeSubcategory(ASICategory* category)
    : CSICmdOutputTableSubcategory("df --block-size=1 --portability", 6, " ", true, true, category, EX_TR("Storage"),
                                   "storage_usage")
{
    formats() = {"", "bytes", "bytes", "bytes", "percent", ""};
}

CSIStorageFreeSubcategory::~CSIStorageFreeSubcategory() = default;

// ---- categories --------------------------------------------------------------------

CSIOverviewCategory::CSIOverviewCategory(ASIProvider* provider)
    : ASICategory(provider, EX_TR("Overview"), "overview", true)
{
    add<CSISystemSummarySubcategory>(this, this);
    add<CSIStorageFreeSubcategory>(this, this);
    topOrNotice(this, 10, "Top 10 Processes", "top_10_processes");
    networkDevices(this);
}
CSIOverviewCategory::~CSIOverviewCategory() = default;

CSIConfigurationCategory::CSIConfigurationCategory(ASIProvider* provider)
    : ASICategory(provider, EX_TR("Configuration"), "configuration", false)
{
    const std::string printenv = find("printenv");
    if (printenv.empty())
        missing(this, {"printenv"}, "Environment Variables", "env_vars");
    else
        table(this, q(printenv), 2, "=", false, false, "Environment Variables", "env_vars", {"Variable", "Value"});

    const std::string systemctl = find("systemctl");
    const std::string chkconfig = find("chkconfig");
    if (!systemctl.empty())
        table(this,
              "(" + q(systemctl) +
                  " list-units --all --no-pager --full --plain | tail -n +2 | grep \"^$\" -m1 -B99999 | sed -e "
                  "'s/\xE2\x97\x8F//') 2>&1",
              5, " ", true, true, "Services", "services", {"Service", "Load", "Active", "State", "Description"});
    else if (!chkconfig.empty())
        table(this,
              "(" + q(chkconfig) +
                  " --list | sed -e 's/[0-9]://g' | sed -n '1,/^xinetd based services:/p' | grep -v '^xinetd based "
                  "services:') 2>&1",
              8, " ", true, true, "Services", "services",
              {"Service", "Runlevel 0", "Runlevel 1", "Runlevel 2", "Runlevel 3", "Runlevel 4", "Runlevel 5",
               "Runlevel 6"});
    else
        missing(this, {"systemctl", "chkconfig"}, "Services", "services");
}
CSIConfigurationCategory::~CSIConfigurationCategory() = default;

CSISoftwareCategory::CSISoftwareCategory(ASIProvider* provider)
    : ASICategory(provider, EX_TR("Software"), "software", false)
{
    const std::string dpkg = find("dpkg-query");
    const std::string rpm = find("rpm");
    int64_t rpmCount = 0;
    if (!rpm.empty())
        rpmCount = stringToLong(runLastLine(q(rpm) + " -qa | head -1 | wc -l"));
    if (!dpkg.empty())
        table(this,
              q(dpkg) + " -W --showformat='${Package}\t${Version}\t${Installed-Size}\t${Section}\t${Description}\n' "
                        "| grep '^[^ ]'",
              5, "\t", false, true, "APT Packages", "apt_packages",
              {"Package", "Version", "Installed Size", "Section", "Description"}, {"", "", "kbytes", "", ""});
    else if (!rpm.empty() && rpmCount >= 1)
        table(this,
              "rpm -qa --queryformat='%{NAME}\t%{VERSION}-%{RELEASE}\t%{SIZE}\t%{INSTALLTIME}\t%{GROUP}\t%{SUMMARY}\n'",
              6, "\t", false, false, "RPM Packages", "rpm_packages",
              {"Package", "Version", "Size", "Install Time", "Group", "Summary"},
              {"", "", "bytes", "timestamp", "", ""});
    else
        missing(this, {"dpkg-query", "rpm"}, "Software Packages", "packages");
}
CSISoftwareCategory::~CSISoftwareCategory() = default;

CSIProcessesCategory::CSIProcessesCategory(ASIProvider* provider)
    : ASICategory(provider, EX_TR("Processes"), "processes", false)
{
    const std::string top = find("top");
    if (top.empty()) {
        missing(this, {"top"}, "CPU", "cpu");
    } else {
        add<CSICmdOutputListSubcategory>(this, "HOME=/zorvanbogus COLUMNS=384 " + q(top) + " -b -n 1 | sed -n '1,/^$/p'",
                                         ":", this, EX_TR("CPU"), "cpu");
        add<CSITopProcessesSubcategory>(this, this, top, 10000, EX_TR("Processes"));
    }
    textOrNotice(this, "pstree", " -Aanlp 2>&1", "Process Tree", "process_tree");
}
CSIProcessesCategory::~CSIProcessesCategory() = default;

CSIHardwareCategory::CSIHardwareCategory(ASIProvider* provider)
    : ASICategory(provider, EX_TR("Hardware"), "hardware", false)
{
    if (readable("/proc/meminfo"))
        add<CSICmdOutputListSubcategory>(this, "cat /proc/meminfo", ":", this, EX_TR("Memory Info"), "meminfo");
    if (readable("/proc/cpuinfo")) {
        const std::string count = runLastLine("grep '^processor\t' /proc/cpuinfo | wc -l");
        add<CSICmdOutputListSubcategory>(this, "cat /proc/cpuinfo | sed -e 's/^$/-:-/'", ":", this,
                                         EX_TR("CPU Info  (%1$s Processor(s))", count), "cpuinfo");
    }
    textOrNotice(this, "lspci", " -vvv 2>&1", "PCI Bus", "lspci");
    textOrNotice(this, "lsusb", " -v 2>&1", "USB Devices", "lsusb");
    const std::string lsmod = find("lsmod");
    if (lsmod.empty())
        missing(this, {"lsmod"}, "Loaded Modules", "lsmod");
    else
        table(this, q(lsmod), 3, " ", true, true, "Loaded Modules", "lsmod", {}, {"", "number", ""});
}
CSIHardwareCategory::~CSIHardwareCategory() = default;

CSIStorageCategory::CSIStorageCategory(ASIProvider* provider)
    : ASICategory(provider, EX_TR("Storage"), "storage", false)
{
    table(this, "mount | sed -e 's/ on / /;s/ type / /'", 4, " ", true, true, "Mounted Devices", "mounts",
          {"Device", "Mount Point", "Type", "Options"});
    add<CSIStorageFreeSubcategory>(this, this);
}
CSIStorageCategory::~CSIStorageCategory() = default;

CSINetworkConfigCategory::CSINetworkConfigCategory(ASIProvider* provider)
    : ASICategory(provider, EX_TR("Network Config"), "network_config", false)
{
    networkDevices(this);
    if (platform().run("ls /etc/sysconfig/network-scripts/ifcfg-* 2>/dev/null >/dev/null").status == 0)
        text(this,
             "for file in /etc/sysconfig/network-scripts/ifcfg-*; do echo \"$file:\" ; sed -e 's/^.*$/    &/' $file ; "
             "echo; echo; done",
             "Interface Config Files", "iface_config_files");
    const std::string route = find("route");
    if (route.empty())
        missing(this, {"route"}, "Routes", "routes");
    else
        table(this, q(route) + " -A inet -n | tail -n +2", 99, " ", true, true, "Routes", "routes");
    if (readable("/etc/hosts"))
        text(this, "cat /etc/hosts", "Hosts File", "hosts_file");
    if (readable("/etc/nsswitch.conf"))
        text(this, "cat /etc/nsswitch.conf", "Name Services Switch File", "nsswitch_file");
}
CSINetworkConfigCategory::~CSINetworkConfigCategory() = default;

CSINetworkSocketsCategory::CSINetworkSocketsCategory(ASIProvider* provider)
    : ASICategory(provider, EX_TR("Network Sockets"), "network_sockets", false)
{
    const std::string netstat = find("netstat");
    const std::string ss = find("ss");
    if (!netstat.empty()) {
        table(this, q(netstat) + " -t -anep 2>/dev/null | grep '^tcp'", 9, " ", true, true, "TCP Sockets",
              "tcp_sockets",
              {"Protocol", "Receive Queue", "Send Queue", "Local Address", "Foreign Address", "State", "User", "Inode",
               "PID/Program Name"},
              {"", "number", "number", "", "", "", "number", "number", ""});
        table(this, q(netstat) + " -u -anep 2>/dev/null | grep '^udp'", 8, " ", true, true, "UDP Sockets",
              "udp_sockets",
              {"Protocol", "Receive Queue", "Send Queue", "Local Address", "Foreign Address", "User", "Inode",
               "PID/Program Name"},
              {"", "number", "number", "", "", "number", "number", ""});
        text(this, q(netstat) + " -s 2>&1", "Network Statistics", "network_statistics");
    } else if (!ss.empty()) {
        const Texts header{"State", "Receive Queue", "Send Queue", "Local Address", "Peer Address", "Process"};
        const Texts formats{"", "number", "number", "", "", ""};
        table(this, q(ss) + " -t -a -p -H", 6, " ", true, true, "TCP Sockets", "tcp_sockets", header, formats);
        table(this, q(ss) + " -u -a -p -H", 6, " ", true, true, "UDP Sockets", "udp_sockets", header, formats);
        const std::string nstat = find("nstat");
        if (!nstat.empty())
            table(this, q(nstat) + " -asz | grep -v '^#'", 3, " ", true, true, "Network Statistics",
                  "network_statistics", {"Statistic", "Value", "Rate (per minute)"}, {"", "number", "number"});
    } else {
        missing(this, {"netstat", "ss"}, "TCP Sockets", "tcp_sockets");
        missing(this, {"netstat", "ss"}, "UDP Sockets", "udp_sockets");
    }
}
CSINetworkSocketsCategory::~CSINetworkSocketsCategory() = default;

CSILogsCategory::CSILogsCategory(ASIProvider* provider)
    : ASICategory(provider, EX_TR("Logs"), "logs", false)
{
    textOrNotice(this, "dmesg", " 2>&1", "dmesg", "dmesg");
    const std::string who = find("who");
    if (who.empty())
        missing(this, {"who"}, "who", "who");
    else
        table(this, q(who) + " 2>&1", 3, " ", true, true, "who", "who", {"Username", "Terminal", "Logged In Since"});
    textOrNotice(this, "last", " 2>&1", "last", "last");
    if (readable("/var/log/messages"))
        add<CSIFileContentsSubcategory>(this, this, "/var/log/messages", "/var/log/messages", "/var/log/messages");
}
CSILogsCategory::~CSILogsCategory() = default;

CSISystemSnapshotCategory::CSISystemSnapshotCategory(ASIProvider* provider)
    : ASICategory(provider, "System Snapshot", "csi_system_snapshot", false)
{
    add<CSISystemSummarySubcategory>(this, this);
}
CSISystemSnapshotCategory::~CSISystemSnapshotCategory() = default;

// ---- the provider ------------------------------------------------------------------

CSILinuxProvider::CSILinuxProvider(SIReplySink* owner)
    : ASIProvider(owner)
{
    addCategory(std::make_unique<CSIOverviewCategory>(this));
    addCategory(std::make_unique<CSIConfigurationCategory>(this));
    addCategory(std::make_unique<CSISoftwareCategory>(this));
    addCategory(std::make_unique<CSIProcessesCategory>(this));
    addCategory(std::make_unique<CSIHardwareCategory>(this));
    addCategory(std::make_unique<CSIStorageCategory>(this));
    addCategory(std::make_unique<CSINetworkConfigCategory>(this));
    addCategory(std::make_unique<CSINetworkSocketsCategory>(this));
    addCategory(std::make_unique<CSILogsCategory>(this));
    setSnapshotCategory(std::make_unique<CSISystemSnapshotCategory>(this));
}

CSILinuxProvider::~CSILinuxProvider() = default;

}  // namespace sysinfo
