/*
 * Builds the set of log outlets from INI text and rebuilds it when the configuration file changes.
 * blogReadConfig resolves and remembers the path, then hands the file's bytes to readConfigReal,
 * which drops the current outlets and parses the default text first and the file second.
 * blogParseConfig turns each enabled "blog/..." section with an output into one outlet and
 * attaches it to the categories its keys name. blogCheckConfigReload compares modification times
 * and takes the same route again. The watched path, default text and file list share one state
 * object, so readConfigReal and what it calls rely on the caller holding the configuration write
 * lock.
 */
#include "logging/BlogConfig.h"

#include "logging/BlogCore.h"
#include "logging/BlogPlatform.h"
#include "logging/BlogRegistry.h"
#include "logging/BlogThread.h"
#include "logging/LogOutlet.h"
#include "config/IniDocument.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

namespace {
// Reading state, guarded by blogConfigLock.
struct ConfigState {
    // Parsed ahead of the file on each read, so its outlets exist alongside those of the file.
    std::string defaultText;
    // Kept even when the file is missing or refused, so that a later change is noticed; empty
    // means reload checks do nothing.
    std::string watchedPath;
    int64_t watchedTime = 0; // nanoseconds; 0 when the file did not exist
    // Paths of the open file outlets, rebuilt from nothing by each readConfigReal.
    std::vector<std::string> logFiles;
};

ConfigState& configState()
{
    // Allocated once and never deleted, so it stays usable while static objects are being
    // destroyed at exit.
    static auto* s = new ConfigState;
    return *s;
}

std::atomic<int64_t>& nextReloadCheck()
{
    // Starts at the current second, which makes the first check due at once. It is atomic because
    // blogCheckConfigReload reads it before taking the lock.
    static std::atomic<int64_t> next{blogMonotonicSec()};
    return next;
}

// 4 MiB; anything in the file beyond this is cut off.
constexpr size_t kMaxConfigBytes = 4u << 20;

std::string upper(std::string text)
{
    // Only ASCII letters change, so the result does not depend on the process locale.
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool startsWithNoCase(std::string_view text, std::string_view head)
{
    // The length test comes first, so a text shorter than the head is a plain mismatch.
    return text.size() >= head.size() && equalsNoCase(text.substr(0, head.size()), head);
}

// Expects an upper-case word and gives -1 for an unknown one. Digits are not accepted: "3" gives
// -1, while "WARNING" gives 3. "ALL" stops at 9, one below "DBG4".
int levelOfWord(const std::string& word)
{
    static const struct {
        const char* word;
        int level;
    } words[] = {
        {"NONE", 0}, {"FATAL", 1}, {"FATAL_ERROR", 1}, {"ERROR", 2}, {"WARNING", 3}, {"NOTICE", 4},
        {"INFO", 5}, {"DBG1", 6}, {"DEBUG1", 6}, {"DBG2", 7}, {"DEBUG2", 7}, {"DBG3", 8}, {"DEBUG3", 8},
        {"DEV", 9}, {"DEVEL", 9}, {"ALL", 9}, {"DBG4", 10}, {"DEBUG4", 10},
    };
    for (const auto& w : words)
        if (word == w.word)
            return w.level;
    return -1;
}

int64_t maxFileSize()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2097152000;
    // No limit, or one too large for int64_t, becomes INT64_MAX, so the comparison in
    // applySizeSettings never truncates.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
}

int64_t toInteger(const std::string& text)
{
    // strtoll reports overflow only through errno and never resets it, so an old error would
    // otherwise turn a good number into 0. Parsing stops at the first non-digit: "12F" gives 12,
    // "abc" gives 0, and a number beyond 64 bits gives 0 as well.
    errno = 0;
    const long long v = strtoll(text.c_str(), nullptr, 10);
    return errno ? 0 : static_cast<int64_t>(v);
}

int32_t toInt32(const std::string& text)
{
    const int64_t v = toInteger(text);
    // Values that fit 64 bits but not 32 are held at the nearest end: "3000000000" becomes
    // 2147483647.
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Missing also covers a path that cannot be opened or is not a regular file.
enum class ConfigFile { Read, Missing, Untrusted };

// Opens, checks and reads the file through one descriptor, so the checked
// file is the one read.
ConfigFile readConfigFile(const std::string& path, std::string& content, int64_t& modified)
{
    // Without O_NONBLOCK, opening a FIFO at this path would wait for a writer while the
    // configuration lock is held. The regular file test below then turns it away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return ConfigFile::Missing;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ConfigFile::Missing;
    }
    // Set before the ownership check so that the caller also gets the time of a refused file and
    // can wait for it to change.
    modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (!blogConfigFileTrusted(st, geteuid())) {
        close(fd);
        return ConfigFile::Untrusted;
    }
    content.clear();
    char buffer[65536];
    ssize_t n;
    while (content.size() < kMaxConfigBytes && (n = read(fd, buffer, sizeof(buffer))) > 0)
        content.append(buffer, static_cast<size_t>(n));
    // The last read may overshoot: with 4194303 bytes held, a full buffer adds 65536 and leaves
    // 65535 too many.
    if (content.size() > kMaxConfigBytes)
        content.resize(kMaxConfigBytes);
    close(fd);
    return ConfigFile::Read;
}

int64_t modificationTime(const std::string& path)
{
    struct stat st {};
    // A failed stat gives 0, which is never newer than the watched time, so deleting the file does
    // not cause a reload.
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string startTimeText(const char* format)
{
    char text[64] = {};
    // Uses blogStartTime rather than the current time. The longest format used here yields 15
    // characters, well within the buffer.
    struct tm t = blogStartTime();
    strftime(text, sizeof(text), format, &t);
    return text;
}

const char* keepSyslogIdentity(const std::string& identity)
{
    // openlog keeps the pointer: the texts live until the process ends.
    static auto* identities = new std::set<std::string>;
    // Set nodes do not move when others are added, so earlier pointers stay valid, and repeating
    // an identity on reload returns the text already stored.
    return identities->insert(identity).first->c_str();
}

gid_t groupOf(const std::string& name)
{
    // An empty name gives (gid_t)-1, the value chown reads as "leave the group unchanged".
    if (name.empty())
        return static_cast<gid_t>(-1);
    // A name made only of digits is taken as the group id itself, without a lookup.
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return static_cast<gid_t>(toInteger(name));
    std::vector<char> buffer(16384);
    group gr{};
    group* result = nullptr;
    // getgrnam_r returns 0 with a null result when the group does not exist, so both must be
    // tested. The exception makes blogParseConfig skip the section.
    if (getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &result) != 0 || !result)
        throw std::runtime_error("unknown group for log file -- " + name);
    return result->gr_gid;
}

void applySizeSettings(CPathLogOutlet& outlet, const BlogIniText& ini, const std::string& section)
{
    const std::string limitText = ini.value(section, "file_size_limit", "2G");
    int64_t limit = blog::parseSizeWithSuffix(limitText);
    const int64_t maximum = maxFileSize();
    if (limit > maximum) {
        blogInternalPrintf(BL_WARNING,
                           "blogReadConfig -- truncating the config file's 'file_size_limit' (%s) to the process's "
                           "maximum file size: %lu\n",
                           limitText.c_str(), static_cast<unsigned long>(maximum));
        limit = maximum;
    }
    // The floor of 8192 guarantees that at least 4096 bytes remain when the 4096 byte margin is
    // taken off for the retained part.
    outlet.sizeLimit = std::max<int64_t>(limit, 8192);
    if (outlet.retainBytes > outlet.sizeLimit - 4096)
        outlet.retainBytes = 0;
    std::string retainText = ini.value(section, "file_size_limit_retain", "0");
    blog::trim(retainText);
    // A trailing F counts files instead of bytes: "5F" sets retainedFiles to 5, as the number
    // parser stops at the F.
    if (retainText.size() > 1 && retainText.back() == 'F') {
        outlet.retainedFiles = std::max<int32_t>(0, toInt32(retainText));
    } else {
        int64_t retain = blog::parseSizeWithSuffix(retainText);
        if (retain > limit - 4096) {
            blogInternalPrintf(BL_WARNING,
                               "blogReadConfig -- truncating the config file's 'file_size_limit_retain' (%s) to 4k "
                               "less than file_size_limit (%lu)\n",
                               retainText.c_str(), static_cast<unsigned long>(limit - 4096));
            retain = limit - 4096;
        }
        // Keeps retainBytes between 0 and sizeLimit - 4096. With a limit of 10000 and a retain of
        // 8000, retain is first cut to 5904 and kept. With a limit of 4000, sizeLimit is 8192, a
        // retain of 0 is cut to -96, and the result is 0.
        outlet.retainBytes = retain < 0 || outlet.sizeLimit - 4096 < retain ? 0 : retain;
    }
}

void prepareSaveDir(CPathLogOutlet& outlet, const BlogIniText& ini, const std::string& section)
{
    std::string directory = ini.value(section, "file_save_to_dir", "");
    blog::trim(directory);
    if (directory.empty())
        return;
    // An absolute directory is taken as given and not created here; a relative one is placed under
    // the start directory, created and made canonical.
    if (directory[0] == '/') {
        outlet.saveToDirectory = directory;
    } else {
        std::filesystem::path full = blogStartDirectory() + directory;
        std::error_code ec;
        std::filesystem::create_directories(full, ec);
        // canonical overwrites ec, but it fails on a directory that does not exist, so the one
        // test below also catches a failed creation.
        const auto canonical = std::filesystem::canonical(full, ec);
        if (ec)
            throw std::runtime_error("cannot create the save directory -- " + full.string());
        outlet.saveToDirectory = canonical.string();
    }
    // At least one saved file is kept; a text without a number parses as 0 and becomes 1.
    outlet.saveToRetainCount = std::max<int32_t>(1, toInt32(ini.value(section, "file_save_to_retain_count", "1")));
}

ALogOutlet* makeOutlet(const std::string& output, int colourMode, bool append, const BlogIniText& ini,
                       const std::string& section)
{
    // The fixed words and prefixes are tested first; whatever matches none of them is taken as a
    // file path. The caller owns the returned outlet, and failures arrive as exceptions.
    if (output == "stdout")
        return new CFILELogOutlet(stdout, "stdout", false, colourMode);
    if (output == "stderr")
        return new CFILELogOutlet(stderr, "stderr", false, colourMode);
    if (output == "syslog") {
        const std::string identity = ini.value(section, "open_syslog", "");
        if (!identity.empty())
            openlog(keepSyslogIdentity(identity), 0, LOG_USER);
        return new CSyslogLogOutlet;
    }
    if (output.compare(0, 4, "udp:") == 0) {
        if (!blogUdpOutletFactory)
            throw std::runtime_error(
                "ignoring request for UDP output because ASocket::startup() has not yet been called.");
        // Passes on what follows "udp:", so "udp:host:514" hands over "host:514".
        return blogUdpOutletFactory(output.substr(4));
    }
    if (output.size() > 1 && output[0] == '&'
        && std::all_of(output.begin() + 1, output.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const std::string number = output.substr(1);
        // "&3" writes through a duplicate of descriptor 3, so closing the outlet's stream leaves
        // the original open. The duplicate is not inherited across exec.
        const int fd = fcntl(toInt32(number), F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("error duplicating file descriptor " + number);
        FILE* stream = fdopen(fd, "w");
        if (!stream) {
            // A failed fdopen does not take over the descriptor, so it has to be closed here.
            close(fd);
            throw std::runtime_error("error creating FILE for &" + number);
        }
        return new CFILELogOutlet(stream, output, true, colourMode);
    }
    // Held by a unique_ptr because the settings below can throw, for instance when the save
    // directory cannot be created.
    auto outlet = std::make_unique<CPathLogOutlet>(output, append, colourMode,
                                                   groupOf(ini.value(section, "file_group", "")));
    applySizeSettings(*outlet, ini, section);
    prepareSaveDir(*outlet, ini, section);
    // Listed only once nothing can fail any more: a skipped section's file is not in use.
    if (outlet->isOpen())
        configState().logFiles.push_back(outlet->path);
    return outlet.release();
}

void applyCategoryKey(BlogTable table, ALogOutlet* outlet, const std::string& key, std::string value)
{
    // The caller has matched the nine characters of "CATEGORY.", so the cut is in range. For
    // "category.net*" the name becomes "NET*", and each category starting with NET is attached.
    const std::string categoryPart = key.substr(9);
    const std::string name = upper(categoryPart);
    blog::trim(value);
    const int level = levelOfWord(upper(value));
    if (level < 0) {
        blogInternalPrintf(BL_WARNING, "blogReadConfig -- ignoring unknown level '%s' for category '%s'\n",
                           value.c_str(), categoryPart.c_str());
        return;
    }
    bool matched = false;
    if (name == "ALL") {
        for (int c = 0; c < kBlogCategoryCount; ++c) {
            // "ALL" covers only the categories in blogAllCategories. A lone "*" has an empty head
            // and so matches every category.
            if (blogAllCategories().test(static_cast<size_t>(c))) {
                attachOutlet(table, c, level, outlet);
                matched = true;
            }
        }
    } else if (!name.empty() && name.back() == '*') {
        const std::string head = name.substr(0, name.size() - 1);
        for (int c = 0; c < kBlogCategoryCount; ++c) {
            if (upper(blogCategoryName(c)).compare(0, head.size(), head) == 0) {
                attachOutlet(table, c, level, outlet);
                matched = true;
            }
        }
    } else {
        for (int c = 0; c < kBlogCategoryCount; ++c) {
            if (upper(blogCategoryName(c)) == name) {
                attachOutlet(table, c, level, outlet);
                matched = true;
            }
        }
    }
    if (!matched)
        blogInternalPrintf(BL_WARNING, "blogReadConfig -- ignoring unknown category name '%s'\n",
                           categoryPart.c_str());
}

std::string siteOr(const char* key)
{
    // A failed lookup becomes an empty text, which makes blogExpandOutputPath leave the name as it
    // stands instead of failing the section.
    try {
        return blogplatform::siteValue(key);
    } catch (const std::exception&) {
        return std::string();
    }
}

void stopWriterAtExit()
{
    // The thread object stays: late log calls of other threads may still queue into it.
    if (CBlogThread* writer = blogWriterThread())
        writer->shutdown();
}

bool readConfigReal(const std::string& path, const std::string& content)
{
    // The writer is created on the first configuration read and reused by later ones, so the exit
    // handler is registered once.
    if (!blogWriterThread()) {
        auto* writer = new CBlogThread;
        writer->start(4194304);
        blogSetWriterThread(writer);
        std::atexit(stopWriterAtExit);
    }
    // Both parses below only add outlets, so the old ones must go first or a reload would log
    // everything twice.
    clearOutlets();
    configState().logFiles.clear();
    const std::string defaultText = configState().defaultText;
    if (!defaultText.empty()) {
        try {
            blogParseConfig(BlogIniText(defaultText + "\n"));
        } catch (const std::exception& e) {
            // A failure in the default text is logged and the file is still applied.
            blogInternalPrintf(BL_NOTICE, "blogReadConfigReal -- exception -- %s\n", e.what());
        }
    }
    blogParseConfig(BlogIniText(content));
    blogInternalPrintf(BL_NOTICE, "blogReadConfig -- blog configuration read from '%s'\n", path.c_str());
    std::string shown = content;
    blog::replaceInString(shown, "\r\n", "\n", true);
    if (!shown.empty()) {
        // One log line for each line of the file.
        for (size_t from = 0; from < shown.size();) {
            // A last line without a newline ends at the text's size. For "a\nb", end is 1 and then
            // 3, giving "a" and "b"; a final newline adds no empty line.
            const size_t end = std::min(shown.find('\n', from), shown.size());
            blogInternalPrintf(BL_NOTICE, "%.*s\n", static_cast<int>(end - from), shown.c_str() + from);
            from = end + 1;
        }
    } else
        blogInternalPrintf(BL_NOTICE, "blogReadConfig -- could not display contents of '%s'\n", path.c_str());
    return true;
}
} // namespace

// ---- BlogIniText ----

BlogIniText::BlogIniText(std::string_view text)
{
    const config::IniDocument doc = config::IniDocument::parse(text);
    for (const std::string& name : doc.sectionNames()) {
        Section section{name, {}};
        for (const std::string& key : doc.keyNames(name)) {
            // A key for which the document returns no value is stored with an empty text.
            const std::string* value = doc.find(name, key);
            section.keys.emplace_back(key, value ? *value : std::string());
        }
        sections_.push_back(std::move(section));
    }
}

const BlogIniText::Section* BlogIniText::find(std::string_view section) const
{
    // The first section whose name matches wins. The pointer refers into sections_ and is valid
    // only as long as that vector is unchanged.
    for (const Section& s : sections_)
        if (equalsNoCase(s.name, section))
            return &s;
    return nullptr;
}

std::string BlogIniText::value(std::string_view section, std::string_view key, const std::string& fallback) const
{
    const Section* s = find(section);
    if (!s)
        return fallback;
    // The fallback serves only an absent section or key. A key that is present but empty returns
    // "", so "enabled=" switches a section off although the default is "1".
    for (const auto& [k, v] : s->keys)
        if (equalsNoCase(k, key))
            return v;
    return fallback;
}

// ---- configuration ----

bool blogConfigFileTrusted(const struct stat& st, uid_t euid)
{
    // The ownership rules apply only to a process running as root; other users may read any file
    // they can open.
    if (euid != 0)
        return true;
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH))
        return false;
    // Group write access is accepted only for group 0: mode 0664 passes with gid 0 and is refused
    // with gid 100.
    return !((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

void blogExpandOutputPath(std::string& text)
{
    if (text.find('$') == std::string::npos)
        return;
    // Each value is looked up only when its name occurs, so a missing home
    // directory fails only the outputs that name it.
    auto replace = [&text](const char* name, auto valueOf) {
        if (text.find(name) == std::string::npos)
            return;
        const std::string value = valueOf();
        // An empty value leaves the name in the text. Inserted values are searched again by the
        // later calls, so the order of the list matters.
        if (!value.empty())
            blog::replaceInString(text, name, value, true);
    };
    replace("$TEMP_DIR", [] { return blogplatform::tempDir(); });
    replace("$COMMON_LOG_DIR", [] { return std::string("/tmp/"); });
    replace("$USER_LOG_DIR", [] { return blogplatform::desktopDir(); });
    replace("$DESKTOP_DIR", [] { return blogplatform::desktopDir(); });
    replace("$HOME_DIR", [] { return blogplatform::homeDir(); });
    replace("$APP_DIR", [] { return blogplatform::hasArgs() ? blogplatform::appDir() : std::string(); });
    replace("$APP_NAME", [] {
        if (!blogplatform::hasArgs())
            return std::string();
        std::string name = blogplatform::appPath();
        // Takes the part after the last slash up to its last dot: "/opt/app/tool.bin" gives
        // "tool". Without a slash, rfind plus one wraps to 0 and the whole name is used.
        name = name.substr(name.rfind('/') + 1);
        return name.substr(0, name.rfind('.'));
    });
    // Must come before $START_DATE, which is a prefix of this name and would otherwise leave a
    // stray "TIME" behind the date.
    replace("$START_DATETIME", [] { return startTimeText("%Y%m%d-%H%M%S"); });
    replace("$START_TIME", [] { return startTimeText("%H%M%S"); });
    replace("$START_DATE", [] { return startTimeText("%Y%m%d"); });
    replace("$PID", [] {
        const std::string& pid = blogPrefixSettings().pidText;
        // Drops the first and last character, so "[123]" gives "123"; texts of two characters or
        // fewer have nothing between them.
        return pid.size() > 2 ? pid.substr(1, pid.size() - 2) : std::string();
    });
    replace("$BLOG_INSTANCE", [] {
        const char* v = getenv("BLOG_INSTANCE");
        // An unset variable gives "X", while one set to an empty text leaves the name unexpanded.
        return std::string(v ? v : "X");
    });
    replace("$WWW_HOST", [] { return siteOr("WWWHOST"); });
    replace("$COMPANY", [] { return siteOr("COMPANY"); });
    replace("$CLIENT_CNAME", [] { return siteOr("CLIENT_CNAME"); });
}

void blogParseConfig(const BlogIniText& ini)
{
    const std::string common = "blog/common";
    BlogPrefixSettings& settings = blogPrefixSettings();
    const std::string enabled = ini.value(common, "enabled", "1");
    if (ini.value(common, "want_milliseconds", "0") == "1")
        settings.precision = 1;
    // Tested second, so microseconds win when both keys are "1". With neither, the precision from
    // an earlier parse stays, for example from the default text.
    if (ini.value(common, "want_microseconds", "0") == "1")
        settings.precision = 2;
    settings.includeProgramName = ini.value(common, "want_exe_name", "1") == "1";
    // The prefix settings above apply even when logging is switched off here; only the outlets of
    // this text are left out.
    if (enabled != "1")
        return;

    for (const BlogIniText::Section& section : ini.sections()) {
        const std::string& name = section.name;
        // "blog/" has five characters, so six require at least one more after it.
        if (name.size() < 6 || !startsWithNoCase(name, "blog/") || equalsNoCase(name, common))
            continue;
        const bool isEvent = startsWithNoCase(name, "blog/events/");
        if (ini.value(name, "enabled", "1") != "1")
            continue;
        std::string output = ini.value(name, "output", "");
        blog::trim(output);
        if (output.empty())
            continue;
        const std::string color = ini.value(name, "color", "auto");
        // 2 is auto, 1 is on and any other word is off. The comparison is case-sensitive, so
        // "Auto" gives 0.
        const int colourMode = color == "auto" ? 2 : (color == "enabled" || color == "enable" || color == "1") ? 1 : 0;
        const bool append = ini.value(name, "file_append", "1") == "1";
        const int32_t flushInterval = toInt32(ini.value(name, "flush_interval", "10"));

        ALogOutlet* outlet = nullptr;
        try {
            blogExpandOutputPath(output);
            outlet = makeOutlet(output, colourMode, append, ini, name);
        } catch (const std::exception& e) {
            // One failing section is reported and skipped and the rest still load. The exception
            // leaves outlet null, so the delete has no effect.
            blogInternalPrintf(BL_ERROR, "blogReadConfig -- exception while loading configuration -- %s\n", e.what());
            delete outlet;
            continue;
        }
        if (!outlet)
            continue;
        outlet->nextFlushTime = blogMonotonicSec() + flushInterval;
        outlet->flushInterval = flushInterval;
        outlet->includePrefix = ini.value(name, "include_prefix", "1") == "1";
        blogOwnedOutlets().push_back(outlet);
        BlogTable table = blogOutletTable();
        if (isEvent) {
            // Sections under "blog/events/" attach to the event table and never join the
            // announcement list; the others join it unless "announcements" is exactly "0".
            table = blogEventTable();
        } else if (ini.value(name, "announcements", "1") != "0") {
            blogAnnounceOutlets().push_back(outlet);
        }
        // Keys are applied in their stored order. A section without category keys still creates
        // its outlet but attaches it to no category.
        for (const auto& [key, value] : section.keys)
            if (startsWithNoCase(key, "CATEGORY."))
                applyCategoryKey(table, outlet, key, value);
    }
}

bool blogReadConfig(const std::string& path)
{
    BlogConfigWriteLock lock;
    ConfigState& state = configState();
    // An empty path stops the reload checks but leaves the current outlets working.
    if (path.empty()) {
        state.watchedPath.clear();
        state.watchedTime = 0;
        blogInternalPrintf(BL_NOTICE, "blogReadConfig -- null configuration file given -- reload attempts will cease\n");
        return false;
    }
    const size_t slash = path.rfind('/');
    // "app.ini" gives ".", "/app.ini" gives "/" and "/etc/app.ini" gives "/etc".
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    char real[PATH_MAX];
    // Only the directory is resolved, because the file itself may not exist yet. The absolute
    // result keeps the watch valid after a change of working directory; if resolving fails, the
    // parent is used as written.
    std::string resolved = realpath(parent.c_str(), real) ? std::string(real) : parent;
    if (resolved.empty() || resolved.back() != '/')
        resolved += '/';
    resolved += last;

    std::string content;
    int64_t modified = 0;
    switch (readConfigFile(resolved, content, modified)) {
    case ConfigFile::Read:
        state.watchedPath = resolved;
        state.watchedTime = modified;
        return readConfigReal(resolved, content);
    case ConfigFile::Untrusted:
        blogInternalPrintf(BL_WARNING,
                           "blogReadConfig -- ignoring '%s' -- a configuration read as root must be owned by root "
                           "and writable by no one else\n",
                           resolved.c_str());
        state.watchedPath = resolved;
        // Remembering the time of a refused file means the warning is not repeated at each check,
        // only after the file is modified again.
        state.watchedTime = modified;
        return false;
    case ConfigFile::Missing:
        break;
    }
    state.watchedPath = resolved;
    // With time 0, a file that appears later counts as newer and is loaded by the next reload
    // check. The outlets in use are untouched until then.
    state.watchedTime = 0;
    return false;
}

void blogSetDefaultConfig(const std::string& text)
{
    BlogConfigWriteLock lock;
    // Takes effect at the next configuration read; the current outlets do not change.
    configState().defaultText = text;
}

std::string blogGetDefaultConfig()
{
    std::shared_lock<std::shared_mutex> lock(blogConfigLock());
    return configState().defaultText;
}

std::vector<std::string> blogLogFiles()
{
    std::shared_lock<std::shared_mutex> lock(blogConfigLock());
    // Returns a copy made under the shared lock, so the caller's list is unaffected by a later
    // reload.
    return configState().logFiles;
}

// Loads nothing itself; it only makes the next blogCheckConfigReload look at the file without
// waiting out its ten seconds.
void blogScheduleReloadCheckNow() { nextReloadCheck().store(0); }

void blogCheckConfigReload()
{
    const int64_t now = blogMonotonicSec();
    // Most calls end here without touching the lock, which keeps frequent calls cheap.
    if (now < nextReloadCheck().load())
        return;
    // Moved forward before waiting for the lock, so other threads arriving meanwhile return
    // instead of queueing for the same check.
    nextReloadCheck().store(now + 10);
    BlogConfigWriteLock lock;
    ConfigState& state = configState();
    if (state.watchedPath.empty())
        return;
    const int64_t modified = modificationTime(state.watchedPath);
    // Only a newer time counts; a file replaced by one with an older or equal time is not
    // reloaded.
    if (modified <= state.watchedTime)
        return;
    // Stored before reading, so a file that fails to load is not tried again until it changes. As
    // the time comes from before the open, a write between the two shows up as newer at the next
    // check and is read again.
    state.watchedTime = modified;
    std::string content;
    int64_t ignored = 0;
    const std::string path = state.watchedPath;
    switch (readConfigFile(path, content, ignored)) {
    case ConfigFile::Read:
        readConfigReal(path, content);
        break;
    case ConfigFile::Untrusted:
        blogInternalPrintf(BL_WARNING,
                           "blogReadConfig -- ignoring '%s' -- a configuration read as root must be owned by root "
                           "and writable by no one else\n",
                           path.c_str());
        break;
    case ConfigFile::Missing:
        break;
    }
}
