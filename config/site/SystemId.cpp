#include "config/site/SystemId.h"

#include "config/CINIFileConfigDB.h"
#include "logging/blog.h"
#include "misc/util/UserInfo.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace site {
namespace {

constexpr const char kFileName[] = "system_id.ini";
constexpr const char kSection[] = "system_id";
constexpr size_t kMaxSmbiosString = 64;

std::string hexUuid(const unsigned char* b, bool smbiosOrder)
{
    unsigned char u[16];
    std::memcpy(u, b, 16);
    if (smbiosOrder) { // first three fields little-endian
        std::swap(u[0], u[3]);
        std::swap(u[1], u[2]);
        std::swap(u[4], u[5]);
        std::swap(u[6], u[7]);
    }
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
                  u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return out;
}

std::string readSmallFile(const std::string& path, size_t limit)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        ssize_t r = ::read(fd, out.data() + got, limit - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

std::string userConfigDir()
{
    const char* home = std::getenv("HOME");
    std::string base = (home && home[0] == '/') ? home : UserInfo::effective().getHomeDir();
    if (base.empty())
        throw std::runtime_error("get_scoped_system_id -- could not locate user's home directory");
    return base + "/.config/zvclient";
}

void makeDirs(const std::string& dir, mode_t mode)
{
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            throw std::runtime_error("get_scoped_system_id -- cannot create " + part + " -- " + std::strerror(errno));
    }
}

std::string readId(const std::string& path)
{
    CINIFileConfigDB db(path, "", 0);
    return db.readValue("id", "", kSection);
}

// Creates the file with a new id unless another process got there first;
// link() makes the first writer's file the one everybody keeps.
void createIdFile(const std::string& dir, const std::string& path)
{
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1)
        throw std::runtime_error("get_scoped_system_id -- no random bytes");
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
    std::string text = "[system_id]\nid=\"" + hexUuid(raw, false) + "\"\ncreated=\""
                       + std::to_string(static_cast<long long>(std::time(nullptr))) + "\"\n";
    std::string tmp = dir + "/.system_id.ini.tmp-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("get_scoped_system_id -- cannot create " + tmp + " -- " + std::strerror(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    int linked = ok ? ::link(tmp.c_str(), path.c_str()) : -1;
    int err = errno;
    ::unlink(tmp.c_str());
    if (!ok || (linked != 0 && err != EEXIST))
        throw std::runtime_error("get_scoped_system_id -- cannot write " + path + " -- " + std::strerror(err));
}

} // namespace

std::optional<SmbiosIdentity> parseSmbiosSystemEntry(std::string_view raw)
{
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
    if (raw.size() < 8 || b[0] != 1)
        return std::nullopt;
    size_t formatted = b[1];
    if (formatted < 8 || formatted > raw.size())
        return std::nullopt;
    // The string set: NUL-terminated strings numbered from 1, ended by an
    // empty string.
    std::vector<std::string_view> strings;
    size_t pos = formatted;
    while (pos < raw.size()) {
        size_t end = raw.find('\0', pos);
        if (end == std::string_view::npos)
            return std::nullopt;
        if (end == pos)
            break;
        strings.push_back(raw.substr(pos, end - pos));
        pos = end + 1;
    }
    auto str = [&](size_t offset) -> std::string {
        if (offset >= formatted || b[offset] == 0 || b[offset] > strings.size())
            return {};
        std::string out;
        for (char c : strings[b[offset] - 1]) {
            if (out.size() == kMaxSmbiosString)
                break;
            out.push_back((c >= 0x20 && c < 0x7f) ? c : '?');
        }
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out;
    };
    SmbiosIdentity id;
    id.manufacturer = str(4);
    id.product = str(5);
    id.serial = str(7);
    if (formatted >= 0x18) {
        bool allZero = true, allOnes = true;
        for (size_t i = 8; i < 0x18; ++i) {
            allZero = allZero && b[i] == 0x00;
            allOnes = allOnes && b[i] == 0xff;
        }
        if (!allZero && !allOnes)
            id.uuid = hexUuid(b + 8, true);
    }
    return id;
}

nlohmann::json get_scoped_system_id(int scope, const SystemIdSources& sources)
{
    if (scope != kUserScope && scope != kMachineScope)
        throw std::runtime_error("invalid InstallScope given to get_scoped_system_id");
    const bool machine = scope == kMachineScope;
    const bool privileged = sources.privileged.value_or(::geteuid() == 0);
    const std::string dir = machine ? sources.machineDir : (sources.userDir.empty() ? userConfigDir() : sources.userDir);
    const std::string path = dir + "/" + kFileName;

    if (::access(path.c_str(), F_OK) != 0) {
        if (machine && !privileged)
            throw ScopedSystemIdPrivilegeException("get_scoped_system_id -- creating " + path
                                                   + " needs administrator rights");
        makeDirs(dir, machine ? 0755 : 0700);
        createIdFile(dir, path);
    } else if (::access(path.c_str(), R_OK) != 0) {
        if (machine)
            throw ScopedSystemIdPrivilegeException("get_scoped_system_id -- cannot read " + path + " -- "
                                                   + std::strerror(errno));
        throw std::runtime_error("get_scoped_system_id -- cannot read " + path + " -- " + std::strerror(errno));
    }
    std::string id = readId(path);
    if (id.empty())
        throw std::runtime_error("get_scoped_system_id -- " + path + " holds no id");

    nlohmann::json out;
    out["scope"] = machine ? "machine" : "user";
    out["id"] = id;
    std::optional<SmbiosIdentity> smbios;
    std::string raw = readSmallFile(sources.dmiDir + "/entries/1-0/raw", 4096);
    if (!raw.empty())
        smbios = parseSmbiosSystemEntry(raw);
    if (smbios) {
        out["smbios"] = {{"uuid", smbios->uuid},
                         {"manufacturer", smbios->manufacturer},
                         {"product", smbios->product},
                         {"serial", smbios->serial}};
    } else {
        // Containers and unprivileged users usually cannot read the tables.
        out["smbios"] = nullptr;
        if (blogEnabled(BC_CORE, BL_DBG1))
            blogPrintf(BC_CORE, BL_DBG1, "SMBIOS system identity not readable under %s\n", sources.dmiDir.c_str());
    }
    return out;
}

} // namespace site

nlohmann::json get_scoped_system_id(int scope) { return site::get_scoped_system_id(scope, site::SystemIdSources{}); }
