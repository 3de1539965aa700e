#include "misc/util/xdg.h"

#include "logging/blog.h"
#include "misc/util/CDir.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/CMutex.h"
#include "misc/util/FilePerms.h"
#include "misc/util/file_functions.h"
#include "misc/util/platform_parsers.h"
#include "misc/util/safe_open.h"
#include "misc/util/shexec.h"
#include "misc/util/string_utils.h"

#include <bzlib.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern const unsigned char zvXdgBundle[];
extern const size_t zvXdgBundleSize;

namespace {

CMutex gXdgLock;
bool gForceBundled = false;
std::string gBundledDir; // unpacked once per process

std::string envOr(const char* name, const std::string& fallback)
{
    const char* v = getenv(name);
    return (v != nullptr && *v == '/') ? std::string(v) : fallback;
}

std::string homeText()
{
    const char* home = getenv("HOME");
    if (home != nullptr && *home == '/')
        return home;
    try {
        return withTrailingSeparator(CEnvironment::HomeDir().getPath(), false);
    } catch (const std::exception&) {
        return "";
    }
}

// Per-user or machine-wide folder of desktop entries, ending with "/".
std::string applicationsDir(bool allUsers)
{
    if (allUsers)
        return "/usr/share/applications/";
    std::string home = homeText();
    return envOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share") + "/applications/";
}

std::string configDir(bool allUsers)
{
    if (allUsers)
        return "/etc/xdg/";
    std::string home = homeText();
    return envOr("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config") + "/";
}

// RFC 3986 scheme syntax; anything else could break the entry's lines.
bool validScheme(const std::string& scheme)
{
    if (scheme.empty() || scheme.size() > 64 || !std::isalpha(static_cast<unsigned char>(scheme[0])))
        return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// One Exec argument: quoted when needed, with the inner escapes, then the
// value escape for backslashes; "%" doubled. False for text an entry cannot
// hold (control characters).
bool quoteExecArg(const std::string& arg, std::string& out)
{
    for (unsigned char c : arg)
        if (c < 0x20 || c == 0x7f)
            return false;
    bool needsQuotes = arg.empty() || arg.find_first_of(" \t\"'\\><~|&;$*?#()`=") != std::string::npos;
    std::string inner;
    for (char c : arg) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\'))
            inner += '\\';
        if (c == '%')
            inner += '%';
        inner += c;
    }
    if (needsQuotes)
        inner = "\"" + inner + "\"";
    // The value itself escapes every backslash once more.
    for (char c : inner) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    int fd = zvplatform::safeOpen(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == content.size() && ::fchmod(fd, mode) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(tmp.c_str());
    return false;
}

bool decompressBundle(std::string& out)
{
    bz_stream strm {};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
        return false;
    strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(zvXdgBundle));
    strm.avail_in = static_cast<unsigned>(zvXdgBundleSize);
    char buf[16384];
    int rc;
    do {
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        rc = BZ2_bzDecompress(&strm);
        out.append(buf, sizeof buf - strm.avail_out);
    } while (rc == BZ_OK && out.size() < (16u << 20));
    BZ2_bzDecompressEnd(&strm);
    return rc == BZ_STREAM_END;
}

// A directory of ours that nobody else can write: made owner-only when
// missing, refused when it is a link or belongs to someone else.
bool privateDirectory(const std::string& dir)
{
    CDir d(dir, 0, "/");
    d.create(true, FilePerms::ownerOnly());
    struct stat st {};
    std::string bare = withTrailingSeparator(dir, false);
    if (::lstat(bare.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()
        || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    return true;
}

} // namespace

std::string xdgDesktopFileName(const std::string& scheme) { return toLower(scheme) + "-url-handler.desktop"; }

void xdgForceBundledTools(bool force)
{
    CMutexLocker lock(gXdgLock);
    gForceBundled = force;
}

bool xdgUnpackBundledTools(const std::string& dir)
{
    std::string base = withTrailingSeparator(dir, true);
    if (!privateDirectory(base))
        return false;
    std::string tarText;
    std::vector<zvplatform::TarEntry> entries;
    if (!decompressBundle(tarText) || !zvplatform::readTarArchive(tarText, entries))
        return false;
    for (const auto& entry : entries) {
        std::string path = base + entry.name;
        if (entry.isDirectory) {
            if (!privateDirectory(path))
                return false;
            continue;
        }
        if (!writeFileAtomically(path, entry.data, (entry.mode & 0100) ? 0700 : 0600))
            return false;
    }
    return true;
}

std::string xdgToolsDirectory()
{
    CMutexLocker lock(gXdgLock);
    if (!gForceBundled) {
        std::string system = findExecutable("xdg-mime");
        if (!system.empty())
            return getParentPathOf(system, true);
    }
    if (!gBundledDir.empty() && pathExists(gBundledDir + "xdg-mime"))
        return gBundledDir;
    std::vector<std::string> candidates;
    if (CEnvironment::HasArgs()) {
        try {
            candidates.push_back(CEnvironment::AppTempDir().getPath() + "xdg/");
        } catch (const std::exception&) {
        }
    }
    std::string templ = CEnvironment::TempDir().getPath() + "zvxdg-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    for (size_t i = 0; i <= candidates.size(); ++i) {
        std::string dir;
        if (i < candidates.size()) {
            dir = candidates[i];
        } else {
            if (mkdtemp(buf.data()) == nullptr)
                break;
            dir = std::string(buf.data()) + "/";
        }
        if (xdgUnpackBundledTools(dir)) {
            gBundledDir = dir;
            return dir;
        }
    }
    if (blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "could not unpack the bundled desktop scripts\n");
    return "";
}

bool DefineSchemeHandler(bool allUsers, const std::string& scheme, const std::vector<std::string>& args)
{
    if (!validScheme(scheme) || args.empty()) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "refusing scheme handler for '%s'\n", scheme.c_str());
        return false;
    }
    std::string exec;
    for (const auto& arg : args) {
        if (!exec.empty())
            exec += ' ';
        if (!quoteExecArg(arg, exec))
            return false;
    }
    std::string mime = "x-scheme-handler/" + scheme;
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name="
        + scheme
        + " URL handler\n"
          "Exec="
        + exec
        + " %u\n"
          "Terminal=false\n"
          "NoDisplay=true\n"
          "MimeType="
        + mime + ";\n";
    std::string tools = xdgToolsDirectory();
    std::string dir = applicationsDir(allUsers);
    if (tools.empty() || (dir == "/applications/" && !allUsers))
        return false;
    CDir(dir, 0, "/").create(true, FilePerms());
    std::string file = xdgDesktopFileName(scheme);
    if (!writeFileAtomically(dir + file, entry, 0644)) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "could not write '%s'\n", (dir + file).c_str());
        return false;
    }
    int status = 0;
    std::vector<std::string> command = { "env" };
    if (allUsers)
        command.push_back("XDG_CONFIG_HOME=/etc/xdg");
    command.push_back(tools + "xdg-mime");
    command.insert(command.end(), { "default", file, mime });
    std::string output = shexec_foreground_args(command, &status, false, true);
    if (status != 0) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "xdg-mime default failed -- %d %s\n", status, output.c_str());
        return false;
    }
    return true;
}

bool UndefineSchemeHandler(bool allUsers, const std::string& scheme, const std::string& programPath)
{
    if (!validScheme(scheme))
        return false;
    std::string file = xdgDesktopFileName(scheme);
    std::string path = applicationsDir(allUsers) + file;
    if (pathExists(path, false)) {
        // Another installation's handler of the same scheme stays.
        std::string content;
        try {
            content = readString(path);
        } catch (const std::exception&) {
        }
        std::string quotedProgram;
        if (!programPath.empty() && quoteExecArg(programPath, quotedProgram)
            && content.find("Exec=" + quotedProgram) == std::string::npos)
            return false;
        if (removeFile(path) != 0)
            return false;
    }
    std::string mime = "x-scheme-handler/" + scheme;
    std::string lists[] = { configDir(allUsers) + "mimeapps.list", applicationsDir(allUsers) + "mimeapps.list" };
    bool ok = true;
    for (const auto& list : lists) {
        if (!pathExists(list))
            continue;
        try {
            std::string before = readString(list);
            std::string after = zvplatform::removeMimeAssociation(before, mime, file);
            if (after != before && !writeFileAtomically(list, after, 0644))
                ok = false;
        } catch (const std::exception&) {
            ok = false;
        }
    }
    return ok;
}
