// The upgrade verb: the new version, unpacked in a folder of its own, takes
// the place of an installed pinned client and carries its settings over.
#include "pinned_client/CHeadlessSDPinnedCustClient.h"
#include "pinned_client/PinnedServiceUnit.h"
#include "pinned_client/PinnedUpgrade.h"

#include "config/CINIFileConfigDB.h"
#include "config/CMirrorConfigDB.h"
#include "config/SettingsFiles.h"
#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/shexec.h"
#include "misc/util/string_utils.h"
#include "session/update/InstallerRun.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char kPinned[] = "Pinned";

std::string withSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

int64_t decimal(const std::string& text)
{
    std::istringstream in(text);
    int64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

// The old program may be run only when it is this installation's program:
// a regular executable file inside D, owned by whoever runs the upgrade.
bool isOldProgram(const std::string& path, const std::string& oldDir, std::string& why)
{
    std::error_code ec;
    std::error_code dirEc;
    const fs::path real = path.empty() ? fs::path() : fs::canonical(path, ec);
    const fs::path dir = fs::canonical(oldDir, dirEc);
    if (real.empty() || dir.empty()) {
        why = "it does not exist";
        return false;
    }
    const std::string base = withSlash(dir.string());
    if (real.string().compare(0, base.size(), base) != 0 || real.string().size() <= base.size()) {
        why = "it is outside " + base;
        return false;
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        why = "it is not an executable file";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = "it belongs to another user";
        return false;
    }
    return true;
}

// What an unpack folder holds that the installation keeps its own of:
// temporary files, logs, the three settings files and their lock files.
bool skipped(const fs::path& relative)
{
    const std::string first = relative.begin()->string();
    if (first == "tmp")
        return true;
    const std::string name = relative.filename().string();
    if (!relative.has_parent_path()
        && (name == config::kInstallSettingsFile || name == config::kClientSettingsFile
            || name == config::kProxySettingsFile))
        return true;
    if (name.size() > 6 && name[0] == '.' && name.compare(name.size() - 5, 5, ".lock") == 0)
        return true;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
        return true;
    return name.find(".log.") != std::string::npos || first == "logs";
}

// Copies one file beside its target and renames it into place, so a program
// that runs is replaced, not rewritten.
bool copyInto(const fs::path& from, const fs::path& to, bool symlink)
{
    std::error_code ec;
    const fs::path part = to.parent_path() / ("." + to.filename().string() + ".upgrade-part");
    if (symlink) {
        fs::remove(part, ec);
        const fs::path target = fs::read_symlink(from, ec);
        if (ec)
            return false;
        fs::create_symlink(target, part, ec);
    } else {
        // The copy takes the source's mode.
        fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
    }
    if (!ec)
        fs::rename(part, to, ec);
    if (ec) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "cannot copy '%s' to '%s' -- %s\n", from.c_str(), to.c_str(),
                    ec.message().c_str());
        fs::remove(part, ec);
        return false;
    }
    return true;
}

// The installation's service unit files (the service name from its
// settings), to put back should the new version not start.
struct SavedUnit {
    std::string path;
    std::string text;
    bool systemScope;
};

std::vector<SavedUnit> saveServiceUnits(const std::string& oldDir, CINIFileConfigDB& oldStore)
{
    std::vector<SavedUnit> saved;
    std::string instance;
    const std::string clientSettings = oldDir + config::kClientSettingsFile;
    std::error_code ec;
    try {
        if (fs::is_regular_file(clientSettings, ec))
            instance = CINIFileConfigDB(clientSettings).readValue("instanceID", std::string(), kPinned);
    } catch (const std::exception&) {
    }
    if (instance.empty())
        return saved;
    const std::string stored = oldStore.readValue("serviceInstanceID", std::string(), kPinned);
    const std::string unit = CEnvironment::GetSiteValue("BRAND_CNAME", "") + "-ps-" + instance + "-"
        + std::to_string(stored.empty() ? 1 : decimal(stored)) + ".service";
    if (unit.find('/') != std::string::npos)
        return saved;
    for (const bool systemScope : {true, false}) {
        if (systemScope && !CEnvironment::IsRootUser())
            continue;
        const std::string path = pinned::serviceUnitDirectory(systemScope) + unit;
        if (!fs::is_regular_file(fs::symlink_status(path, ec)))
            continue;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (in)
            saved.push_back({path, text.str(), systemScope});
    }
    return saved;
}

// Writes back the units the uninstallation removed and starts them where a
// service manager runs.
void restoreServiceUnits(const std::vector<SavedUnit>& saved)
{
    for (const SavedUnit& unit : saved) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(unit.path, ec)))
            continue;
        const std::string part = unit.path + ".restore";
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out << unit.text;
            if (!out)
                continue;
        }
        fs::rename(part, unit.path, ec);
        if (ec) {
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "cannot restore the service unit %s -- %s\n", unit.path.c_str(),
                        ec.message().c_str());
            fs::remove(part, ec);
            continue;
        }
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_NOTICE, "service unit %s restored\n", unit.path.c_str());
        if (pinned::systemdIsRunning()) {
            const std::string scope = unit.systemScope ? "--system" : "--user";
            const std::string name = fs::path(unit.path).filename().string();
            int status = 0;
            shexec_foreground_args({"systemctl", scope, "daemon-reload"}, &status, false, true);
            shexec_foreground_args({"systemctl", scope, "enable", "--now", name}, &status, false, true);
        }
    }
}

} // namespace

std::string pinned::resolvedBelow(const std::string& path, const std::vector<std::string>& places, bool mayBeMissing)
{
    if (path.empty())
        return std::string();
    std::error_code ec;
    fs::path real;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
        real = fs::canonical(path, ec);
    } else if (mayBeMissing) {
        const std::string name = fs::path(path).filename().string();
        if (name.empty() || name == "." || name == "..")
            return std::string();
        const fs::path parent = fs::canonical(fs::path(path).parent_path(), ec);
        if (!ec)
            real = parent / name;
    }
    if (ec || real.empty())
        return std::string();
    const std::string text = real.string();
    for (const std::string& place : places) {
        std::error_code placeEc;
        const fs::path base = fs::canonical(place, placeEc);
        if (placeEc)
            continue;
        const std::string prefix = withSlash(base.string());
        if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0)
            return text;
    }
    return std::string();
}

bool CHeadlessSDPinnedCustClient::installUnpackedFiles(const std::string& from, const std::string& to)
{
    return pinned::copyUnpackedTree(from, to);
}

bool pinned::copyUnpackedTree(const std::string& from, const std::string& to)
{
    std::error_code ec;
    const fs::path source(from);
    const fs::path target(to);
    bool ok = true;
    auto it = fs::recursive_directory_iterator(source, fs::directory_options::none, ec);
    if (ec) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "cannot read '%s' -- %s\n", from.c_str(), ec.message().c_str());
        return false;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            ok = false;
            break;
        }
        // Lexically: the walk's paths all begin with the source.
        const fs::path relative = it->path().lexically_relative(source);
        if (relative.empty()) {
            ok = false;
            continue;
        }
        if (skipped(relative)) {
            if (!it->is_symlink(ec) && it->is_directory(ec))
                it.disable_recursion_pending();
            continue;
        }
        const fs::path dest = target / relative;
        const bool symlink = it->is_symlink(ec);
        if (!symlink && it->is_directory(ec)) {
            fs::create_directories(dest, ec);
            if (ec) {
                BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "cannot make '%s' -- %s\n", dest.c_str(), ec.message().c_str());
                ok = false;
                it.disable_recursion_pending();
            }
            continue;
        }
        ok = copyInto(it->path(), dest, symlink) && ok;
    }
    fs::remove(target / "install_after_unpack", ec);
    return ok;
}

int ASDPinnedCustClient::upgradeVerb(const std::vector<std::string>& args, size_t at)
{
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "pinned client upgrade\n");
    // Up to the old program's uninstallation a failure changes nothing.
    if (at + 2 >= args.size() || args[at + 1].empty()) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "no old dir and/or installer was given after the 'upgrade' keyword\n");
        return 1;
    }
    const std::string oldDir = withSlash(args[at + 1]);
    const std::string installer = args[at + 2];
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "!!! oldDataDir: %s\n", oldDir.c_str());
    const std::string newDir = CEnvironment::AppDir().getPath();
    std::string programName = CEnvironment::AppPath().getPath();
    if (programName.compare(0, newDir.size(), newDir) == 0)
        programName = programName.substr(newDir.size());
    preUpgradeHook(oldDir + programName);

    const std::string oldSettings = oldDir + config::kInstallSettingsFile;
    struct stat st {};
    if (::stat(oldSettings.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "no settings of an installation in '%s'\n", oldDir.c_str());
        return 1;
    }
    CINIFileConfigDB oldStore(oldSettings);
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "oldConfigDB: '%s'\n", oldSettings.c_str());
    const std::string exe = oldStore.readValue("AppPath", std::string(), kPinned);
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "exe: '%s'\n", exe.c_str());
    std::string why;
    if (!isOldProgram(exe, oldDir, why)) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "not running the old program '%s': %s\n", exe.c_str(), why.c_str());
        return 1;
    }

    // The old uninstallation removes the service unit; it comes back when
    // the new version cannot be started.
    const std::vector<SavedUnit> units = saveServiceUnits(oldDir, oldStore);
    int status = 0;
    shexec_foreground(shellQuote(exe) + " -uninstall silent preserve_files", &status);
    postUninstallHook(oldDir);

    // From here on the old program is gone: a failure keeps the old
    // settings and still restarts the client from D, then gives 1.
    bool ok = installUnpackedFiles(newDir, oldDir);
    if (!ok)
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "the new files were not all copied to '%s'\n", oldDir.c_str());
    // The kept installer is a file of the installation: written only there.
    const std::string kept = oldStore.readValue("saved_orig_installer");
    if (!kept.empty() && !installer.empty()) {
        const std::string real = pinned::resolvedBelow(kept, {oldDir}, true);
        std::error_code ec;
        if (real.empty())
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_WARNING, "not keeping the installer outside '%s' as '%s'\n",
                        oldDir.c_str(), kept.c_str());
        else
            fs::copy_file(installer, real, fs::copy_options::overwrite_existing, ec);
        if (ec)
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_WARNING, "cannot keep the installer as '%s' -- %s\n", real.c_str(),
                        ec.message().c_str());
    }

    const std::string newSettings = oldDir + config::kUpgradeSettingsFile;
    bool isService = false;
    bool merged = false;
    try {
        CINIFileConfigDB newStore(newSettings);
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "newConfigDB: '%s'\n", newSettings.c_str());
        if (!newStore.ioTest())
            throw std::runtime_error("cannot write " + newSettings);
        CMirrorConfigDB(&oldStore, &newStore, true, false).visitAllValues();
        const std::string shipped = newDir + config::kUpgradeSettingsFile;
        if (::stat(shipped.c_str(), &st) == 0) {
            CINIFileConfigDB shippedStore(shipped);
            CMirrorConfigDB(&shippedStore, &newStore, true, false).visitAllValues();
        }
        newStore.writeValue("cleanup_unpack_folder", newDir, kPinned);
        newStore.writeValue("cleanup_installer", installer, kPinned);
        isService = decimal(newStore.readValue("is_service", "0", kPinned)) == 1;
        if (newStore.readValue("authKey", std::string(), kPinned).empty()) {
            const std::string sessionKey = newStore.readValue("sessionKey", std::string(), kPinned);
            if (!sessionKey.empty()) {
                // A key is never written in the clear.
                const auto plain = newStore.readSecureValue("sessionKey", 'u', kPinned);
                newStore.writeSecureValue("authKey", plain.view(), 'u', kPinned);
            }
        }
        if (!newStore.ioTest())
            throw std::runtime_error("cannot write " + newSettings);
        merged = true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "the settings were not carried over -- %s\n", e.what());
    }
    if (merged && std::rename(newSettings.c_str(), oldSettings.c_str()) != 0) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "cannot rename '%s' to '%s' -- %s\n", newSettings.c_str(),
                    oldSettings.c_str(), std::strerror(errno));
        merged = false;
    }
    if (!merged) {
        ok = false;
        // The old settings stay; the half-made new ones go.
        std::error_code ec;
        if (fs::is_regular_file(newSettings, ec))
            fs::remove(newSettings, ec);
    }
    try {
        CINIFileConfigDB clientSettings(oldDir + config::kClientSettingsFile);
        clientSettings.writeValue("spawnedSessionUPID", "");
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "cannot clear the spawned session -- %s\n", e.what());
        ok = false;
    }
    client_.onUpgradeSettings(oldStore, oldDir);

    // Started without a shell, so a program that cannot run is seen here.
    if (!update::startDetached({oldDir + programName, "-pinned", "setup", isService ? "elevated" : ""})) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "cannot restart the pinned client from '%s'\n", oldDir.c_str());
        restoreServiceUnits(units);
        return 1;
    }
    return ok ? 0 : 1;
}
