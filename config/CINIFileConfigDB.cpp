#include "config/CINIFileConfigDB.h"

#include "config/section_path.h"
#include "logging/blog.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using config::IniDocument;
using config::joinSectionPath;

namespace {

// A hand-edited file larger than this is refused rather than read into memory.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

std::string errnoText(int err)
{
    return std::string(std::strerror(err));
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

std::string lockFilePath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "." + path + ".lock";
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
}

int flockRetrying(int fd, int operation)
{
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Takes the lock of the file beside the settings file, which is never
// replaced, so waiters are served in turn however often the settings file
// is. Made with the settings file's permissions, so every user who may
// open that may lock. Without it (a directory we may not write, and no lock
// file yet) the settings file's own lock serves: only those who can write
// the directory can replace the file.
bool lockBeside(const std::string& path, bool exclusive, Fd& lock, std::string& err)
{
    const std::string lockPath = lockFilePath(path);
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 0666;
    int raw;
    do {
        raw = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        raw = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (raw < 0)
        return true; // no lock file to be had: the file's own lock alone
    lock.reset(raw);
    struct stat held {};
    if (::fstat(raw, &held) != 0 || !S_ISREG(held.st_mode)) {
        err = "'" + lockPath + "' is not a regular file";
        return false;
    }
    if (flockRetrying(raw, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        err = "cannot lock '" + lockPath + "' -- " + errnoText(errno);
        return false;
    }
    return true;
}

// Opens and locks the file, under the lock file beside it (`lock`). A writer
// replaces the file by renaming a new one over it, so a lock taken on the
// old file is retried on the current one; under the lock file that happens
// only with a writer that does not take it.
// Returns false with `err` set; `missing` tells a file that is not there.
bool openLocked(const std::string& path, bool exclusive, Fd& lock, Fd& fd, bool& missing, std::string& err)
{
    missing = false;
    if (!lockBeside(path, exclusive, lock, err))
        return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Non-blocking, so that a FIFO in the file's place cannot stall us.
        int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (raw < 0 && errno == ENOENT && exclusive) {
            // Never create through a link someone left in the file's place.
            raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (raw < 0 && errno == EEXIST) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                    err = "'" + path + "' is a link to a missing file";
                    return false;
                }
                continue;
            }
        }
        if (raw < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOENT && !exclusive) {
                missing = true;
                return false;
            }
            err = "cannot open '" + path + "' -- " + errnoText(errno);
            return false;
        }
        fd.reset(raw);
        if (flockRetrying(raw, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            err = "cannot lock '" + path + "' -- " + errnoText(errno);
            return false;
        }
        struct stat held {};
        struct stat current {};
        if (::fstat(raw, &held) != 0) {
            err = "cannot stat '" + path + "' -- " + errnoText(errno);
            return false;
        }
        if (!S_ISREG(held.st_mode)) {
            err = "'" + path + "' is not a regular file";
            return false;
        }
        int statRc = ::stat(path.c_str(), &current);
        int statErr = errno;
        if (statRc == 0 && current.st_dev == held.st_dev && current.st_ino == held.st_ino)
            return true;
        if (statRc != 0 && !exclusive && statErr == ENOENT) {
            // Removed while we waited.
            missing = true;
            fd.reset();
            return false;
        }
        fd.reset();
    }
    err = "cannot lock '" + path + "' -- the file keeps being replaced";
    return false;
}

bool readAll(int fd, const std::string& path, std::string& out, std::string& err)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = "cannot stat '" + path + "' -- " + errnoText(errno);
        return false;
    }
    if (st.st_size > kMaxFileSize) {
        err = "'" + path + "' is too large (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    out.clear();
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = "cannot read '" + path + "' -- " + errnoText(errno);
            return false;
        }
        if (n == 0)
            return true;
        if (out.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileSize)) {
            err = "'" + path + "' is too large";
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

constexpr size_t kSuffixLength = 10;
const char kTempInfix[] = ".tmp-";

std::string randomSuffix()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
    std::string s;
    for (size_t i = 0; i < kSuffixLength; ++i)
        s += alphabet[gen() % (sizeof alphabet - 1)];
    return s;
}

// Removes what writers that died in the middle of a rewrite left behind.
// Called under the exclusive lock of the current file: every writer holds that
// lock from creating its new file until it is renamed, so any such file now
// belongs to no one.
void removeStaleTemporaries(const std::string& path)
{
    std::string dir = directoryOf(path);
    size_t slash = path.rfind('/');
    std::string prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempInfix;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.size() != prefix.size() + kSuffixLength || name.substr(0, prefix.size()) != prefix)
            continue;
        if (name.substr(prefix.size()).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string_view::npos)
            continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// Writes the text to a new file beside `path` and renames it over `path`,
// keeping the old file's permissions (and owner, when we may).
void replaceFile(const std::string& path, const std::string& text, const struct stat* old)
{
    std::string dir = directoryOf(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        tmp = dir + "/." + base + kTempInfix + randomSuffix();
        int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw >= 0)
            out.reset(raw);
        else if (errno != EEXIST && errno != EINTR)
            throw std::runtime_error("cannot create '" + tmp + "' -- " + errnoText(errno));
    }
    if (out.get() < 0)
        throw std::runtime_error("cannot create a temporary file in '" + dir + "'");

    auto fail = [&](const std::string& what, int err) {
        out.reset();
        ::unlink(tmp.c_str());
        throw std::runtime_error(what + " -- " + errnoText(err));
    };
    if (old) {
        if (::geteuid() == 0 && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()))
            (void)!::fchown(out.get(), old->st_uid, old->st_gid);
        if ((old->st_mode & 07777) != 0600 && ::fchmod(out.get(), old->st_mode & 07777) != 0)
            fail("cannot set the mode of '" + tmp + "'", errno);
    }
    if (!writeAll(out.get(), text))
        fail("cannot write '" + tmp + "'", errno);
    if (::fsync(out.get()) != 0)
        fail("cannot flush '" + tmp + "'", errno);
    if (::close(out.release()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot close '" + tmp + "' -- " + errnoText(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot rename '" + tmp + "' to '" + path + "' -- " + errnoText(err));
    }
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0)
        (void)::fsync(d.get());
}

} // namespace

CINIFileConfigDB::CINIFileConfigDB(const std::string& path, const std::string& section, int flags)
    : path_(path), section_(config::trimSectionPath(section)), flags_(flags)
{
    int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        BLOG_PRINTF(BC_UTIL, BL_ERROR, "CINIFileConfigDB -- cannot create '%s' -- %s\n", path_.c_str(),
                    std::strerror(errno));
    }
}

CINIFileConfigDB::~CINIFileConfigDB() = default;

std::string CINIFileConfigDB::fullSection(const std::string& section) const
{
    return joinSectionPath(section_, section);
}

void CINIFileConfigDB::removeWithLockFile(const std::string& path)
{
    ::unlink(path.c_str());
    ::unlink(lockFilePath(path).c_str());
}

bool CINIFileConfigDB::load(IniDocument& doc, const char* op) const
{
    Fd lock;
    Fd fd;
    bool missing = false;
    std::string err;
    std::string text;
    if (!openLocked(path_, false, lock, fd, missing, err)) {
        if (missing) {
            doc = IniDocument();
            return true;
        }
        BLOG_PRINTF(BC_UTIL, BL_ERROR, "CINIFileConfigDB::%s -- %s\n", op, err.c_str());
        return false;
    }
    if (!readAll(fd.get(), path_, text, err)) {
        BLOG_PRINTF(BC_UTIL, BL_ERROR, "CINIFileConfigDB::%s -- %s\n", op, err.c_str());
        return false;
    }
    doc = IniDocument::parse(text);
    return true;
}

void CINIFileConfigDB::update(const char* op, const std::function<bool(IniDocument&)>& change)
{
    std::string prefix = std::string("CINIFileConfigDB::") + op + " -- ";
    if (::access(path_.c_str(), W_OK) != 0 && errno != ENOENT)
        throw std::runtime_error(prefix + "cannot write '" + path_ + "' -- " + errnoText(errno));
    Fd lock;
    Fd fd;
    bool missing = false;
    std::string err;
    if (!openLocked(path_, true, lock, fd, missing, err))
        throw std::runtime_error(prefix + err);
    std::string text;
    if (!readAll(fd.get(), path_, text, err))
        throw std::runtime_error(prefix + err);
    IniDocument doc = IniDocument::parse(text);
    if (!change(doc))
        return;
    // A link in the file's place is replaced, not followed, and lends the new
    // file none of its target's permissions.
    struct stat old {};
    bool haveOld = ::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    try {
        removeStaleTemporaries(path_);
        replaceFile(path_, doc.serialize(), haveOld ? &old : nullptr);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_UTIL, BL_ERROR, "%s%s\n", prefix.c_str(), e.what());
        throw std::runtime_error(prefix + e.what());
    }
}

void CINIFileConfigDB::checkKey(const char* op, const std::string& key) const
{
    if (!IniDocument::validKey(key))
        throw std::runtime_error(std::string("CINIFileConfigDB::") + op + " -- invalid key '" + key + "'");
}

void CINIFileConfigDB::checkSection(const char* op, const std::string& section) const
{
    if (!IniDocument::validSectionName(section))
        throw std::runtime_error(std::string("CINIFileConfigDB::") + op + " -- invalid section '" + section + "'");
}

std::string CINIFileConfigDB::readValue(const std::string& key, const std::string& def, const std::string& section,
                                        int* type) const
{
    IniDocument doc;
    const std::string* value = load(doc, "readValue") ? doc.find(fullSection(section), key) : nullptr;
    if (type)
        *type = (value && !value->empty()) ? config::kTypeText : config::kTypeEmpty;
    return value ? *value : def;
}

void CINIFileConfigDB::writeValue(const std::string& key, const std::string& value, const std::string& section, int)
{
    std::string full = fullSection(section);
    checkKey("writeValue", key);
    checkSection("writeValue", full);
    update("writeValue", [&](IniDocument& doc) {
        const std::string* old = doc.find(full, key);
        if (old && *old == value)
            return false;
        doc.set(full, key, value);
        return true;
    });
}

std::unique_ptr<AConfigDB> CINIFileConfigDB::openSubDB(const std::string& name)
{
    return std::make_unique<CINIFileConfigDB>(path_, joinSectionPath(section_, name), flags_);
}

void CINIFileConfigDB::deleteKey(const std::string& name)
{
    std::string full = fullSection(name);
    update("deleteKey", [&](IniDocument& doc) {
        if (full.empty()) {
            doc.clear();
            return true;
        }
        return doc.removeSections(full) > 0;
    });
}

void CINIFileConfigDB::clearValue(const std::string& key, const std::string& section)
{
    std::string full = fullSection(section);
    update("clearValue", [&](IniDocument& doc) { return doc.removeKey(full, key, true); });
}

std::vector<std::string> CINIFileConfigDB::getSectionNames(const std::string& section) const
{
    IniDocument doc;
    if (!load(doc, "getSectionNames"))
        return {};
    return config::childSectionNames(doc.sectionNames(), fullSection(section));
}

std::vector<std::string> CINIFileConfigDB::getKeyNames(const std::string& section) const
{
    IniDocument doc;
    if (!load(doc, "getKeyNames"))
        return {};
    return doc.keyNames(fullSection(section));
}

std::vector<std::string> CINIFileConfigDB::readList(const std::string& listName, const std::string& section) const
{
    std::vector<std::string> out;
    IniDocument doc;
    if (!load(doc, "readList"))
        return out;
    std::string full = fullSection(section);
    const std::string* countText = doc.find(full, listName + "_count");
    int count = 0;
    if (!countText || !config::parseInt32(*countText, count) || count <= 0)
        return out;
    size_t n = std::min(static_cast<size_t>(count), doc.entryCount(full));
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string* v = doc.find(full, listName + std::to_string(i));
        out.push_back(v ? *v : std::string());
    }
    return out;
}

void CINIFileConfigDB::writeList(const std::string& listName, const std::vector<std::string>& list,
                                 const std::string& section)
{
    std::string full = fullSection(section);
    checkKey("writeList", listName + "_count");
    checkSection("writeList", full);
    update("writeList", [&](IniDocument& doc) {
        int old = 0;
        const std::string* countText = doc.find(full, listName + "_count");
        if (!countText || !config::parseInt32(*countText, old) || old < 0)
            old = 0;
        size_t oldCount = std::min(static_cast<size_t>(old), doc.entryCount(full));
        for (size_t i = 0; i < list.size(); ++i)
            doc.set(full, listName + std::to_string(i), list[i]);
        doc.set(full, listName + "_count", std::to_string(list.size()));
        for (size_t i = list.size(); i < oldCount; ++i)
            doc.removeKey(full, listName + std::to_string(i), false);
        return true;
    });
}

void CINIFileConfigDB::copySectionsFrom(const AConfigDB& from, const std::string& section)
{
    std::vector<std::tuple<std::string, std::string, std::string>> values;
    from.visitAllValues(
        [&](const std::string& s, const std::string& k, const std::string& v) { values.emplace_back(s, k, v); },
        section);
    for (const auto& [s, k, v] : values) {
        checkKey("copySectionsFrom", k);
        checkSection("copySectionsFrom", fullSection(s));
    }
    update("copySectionsFrom", [&](IniDocument& doc) {
        for (const auto& [s, k, v] : values)
            doc.set(fullSection(s), k, v);
        return !values.empty();
    });
}

void CINIFileConfigDB::copyKeysFrom(const AConfigDB& from, const std::string& section)
{
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& key : from.getKeyNames(section)) {
        checkKey("copyKeysFrom", key);
        values.emplace_back(key, from.readValue(key, std::string(), section));
    }
    std::string full = fullSection(section);
    checkSection("copyKeysFrom", full);
    update("copyKeysFrom", [&](IniDocument& doc) {
        for (const auto& [k, v] : values)
            doc.set(full, k, v);
        return !values.empty();
    });
}

bool CINIFileConfigDB::renameSubDB(const std::string& oldName, const std::string& newName, const std::string& parent)
{
    std::string from = fullSection(joinSectionPath(parent, oldName));
    std::string to = fullSection(joinSectionPath(parent, newName));
    checkSection("renameSubDB", to);
    bool renamed = false;
    update("renameSubDB", [&](IniDocument& doc) {
        renamed = doc.renameSections(from, to);
        return renamed;
    });
    return renamed;
}

bool CINIFileConfigDB::renameKey(const std::string& oldKey, const std::string& newKey, const std::string& section)
{
    checkKey("renameKey", newKey);
    std::string full = fullSection(section);
    bool renamed = false;
    update("renameKey", [&](IniDocument& doc) {
        renamed = doc.renameKey(full, oldKey, newKey);
        return renamed;
    });
    return renamed;
}

void CINIFileConfigDB::updateValues(const std::function<bool(std::map<std::string, std::string>&)>& change,
                                    const std::string& section)
{
    const std::string full = fullSection(section);
    checkSection("updateValues", full);
    update("updateValues", [&](IniDocument& doc) {
        std::map<std::string, std::string> values;
        for (const std::string& key : doc.keyNames(full))
            if (const std::string* value = doc.find(full, key))
                values.emplace(key, *value);
        const std::map<std::string, std::string> before = values;
        if (!change(values))
            return false;
        for (const auto& [key, value] : values)
            checkKey("updateValues", key);
        for (const auto& [key, value] : before)
            if (!values.count(key))
                doc.removeKey(full, key, true);
        for (const auto& [key, value] : values)
            doc.set(full, key, value);
        return true;
    });
}

bool CINIFileConfigDB::ioTest()
{
    try {
        update("ioTest", [](IniDocument&) { return true; });
        return true;
    } catch (const std::exception& e) {
        // The text already names the operation.
        BLOG_PRINTF(BC_UTIL, BL_ERROR, "%s\n", e.what());
        return false;
    }
}
