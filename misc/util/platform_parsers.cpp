/*
 * Every reader here takes text or bytes already in memory and does no file access of its own. The
 * line-based ones pass a lambda to forEachLine and build their result in captured variables, so
 * what must carry over from line to line, such as a found flag or the current group, lives there.
 * The tar reader instead walks 512-byte blocks by offset, using small helpers for numeric fields,
 * names and the path check. Bad input is reported through an empty or shorter result, or through
 * false.
 */
#include "misc/util/platform_parsers.h"

#include <cctype>
#include <set>

namespace zvplatform {

namespace {

// The result is a view into the same bytes as the argument, so it lives only as long as they do.
// The casts to unsigned char matter because isspace is undefined for negative char values.
std::string_view trimView(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Lines reach f without their line feed but with any carriage return. "a\n\nb\n" gives three
// calls: "a", an empty line and "b". The walk cannot be stopped from inside, so a callback that is
// done has to return early on the remaining lines.
template <typename F>
void forEachLine(std::string_view text, F f)
{
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        f(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
}

} // namespace

std::string releaseFileValue(std::string_view text, std::string_view key)
{
    std::string result;
    bool found = false;
    forEachLine(text, [&](std::string_view line) {
        // The first matching line wins even when its value is empty, which is why a flag is kept
        // instead of testing result.
        if (found)
            return;
        line = trimView(line);
        // The size test comes first because it makes line[key.size()] a valid index. Requiring '='
        // there stops key NAME from matching a line such as NAMES=x.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
            return;
        std::string_view value = trimView(line.substr(key.size() + 1));
        char quote = 0;
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            quote = value.front();
            value.remove_prefix(1);
        }
        for (size_t i = 0; i < value.size(); ++i) {
            char c = value[i];
            if (quote && c == quote)
                break;
            // A backslash stays literal inside single quotes. Elsewhere it is dropped and the next
            // character taken as it is, so an escaped quote does not end the value; a lone
            // backslash at the end is kept.
            if (c == '\\' && quote != '\'' && i + 1 < value.size())
                c = value[++i];
            result += c;
        }
        found = true;
    });
    return result;
}

std::string lsbDescription(std::string_view output)
{
    std::string result;
    forEachLine(output, [&](std::string_view line) {
        const std::string_view tag = "Description:";
        // A Description line with nothing after the tag leaves result empty, so a later one can
        // still fill it.
        if (result.empty() && line.substr(0, tag.size()) == tag)
            result = std::string(trimView(line.substr(tag.size())));
    });
    return result;
}

bool parseProcessInstance(std::string_view text, pid_t& pid, std::string& startTime)
{
    size_t colon = text.find(':');
    // At most nine digits are accepted, so the largest value, 999999999, fits a 32-bit long and
    // pid_t without overflow. Only the first colon splits; later ones belong to the start time.
    if (colon == std::string_view::npos || colon == 0 || colon > 9 || colon + 1 >= text.size())
        return false;
    long value = 0;
    for (size_t i = 0; i < colon; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value <= 0)
        return false;
    // The outputs are written only after all checks, so a false return leaves both untouched.
    pid = static_cast<pid_t>(value);
    startTime = std::string(text.substr(colon + 1));
    return true;
}

namespace {

std::string unescapeMountField(std::string_view field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three octal digits must follow the backslash: "\040" gives 0*64 + 4*8 + 0 = 32, a space.
        // Anything else, or a value above 255, keeps the backslash as ordinary text.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                if (i + k >= field.size() || field[i + k] < '0' || field[i + k] > '7') {
                    octal = false;
                    break;
                }
                v = v * 8 + (field[i + k] - '0');
            }
            if (octal && v < 256) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool isLocalType(std::string_view device, std::string_view type)
{
    static const std::set<std::string_view> local = { "ext2",  "ext3",  "ext4", "xfs",     "btrfs", "zfs",
                                                      "f2fs",  "jfs",   "vfat", "exfat",   "ntfs",  "ntfs3",
                                                      "hfs",   "hfsplus", "reiserfs", "overlay", "bcachefs" };
    if (local.count(type) != 0)
        return true;
    // Any other file system on a block device counts as local too.
    return device.substr(0, 5) == "/dev/" && type.substr(0, 4) != "fuse" && type != "nfs" && type != "cifs";
}

} // namespace

std::vector<std::string> localMountPoints(std::string_view mountsText)
{
    std::vector<std::string> result;
    std::set<std::string> seen;
    forEachLine(mountsText, [&](std::string_view line) {
        std::string_view fields[3];
        size_t n = 0;
        while (n < 3) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            if (line.empty())
                break;
            size_t end = line.find_first_of(" \t");
            fields[n++] = line.substr(0, end);
            line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        }
        if (n < 3 || !isLocalType(fields[0], fields[2]))
            return;
        // Unescaping must come after the split, or a space decoded from "\040" would cut the mount
        // point in two. Duplicates are compared in decoded form.
        std::string mountPoint = unescapeMountField(fields[1]);
        if (!mountPoint.empty() && seen.insert(mountPoint).second)
            result.push_back(mountPoint);
    });
    return result;
}

std::string kernelReleaseNumbers(std::string_view release)
{
    size_t i = 0;
    while (i < release.size() && (std::isdigit(static_cast<unsigned char>(release[i])) || release[i] == '.'))
        ++i;
    std::string out(release.substr(0, i));
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

std::string removeMimeAssociation(std::string_view text, std::string_view mimeType, std::string_view desktopFile)
{
    std::string out;
    bool inGroup = false;
    std::string prefix = std::string(mimeType) + "=";
    forEachLine(text, [&](std::string_view line) {
        std::string_view bare = line;
        if (!bare.empty() && bare.back() == '\r')
            bare.remove_suffix(1);
        if (!bare.empty() && bare.front() == '[') {
            // Every group header sets the flag anew, so lines in other groups, or before the first
            // header, pass through unchanged.
            inGroup = bare == "[Default Applications]" || bare == "[Added Associations]";
        } else if (inGroup && bare.substr(0, prefix.size()) == prefix) {
            std::string_view values = bare.substr(prefix.size());
            std::string kept;
            // The list is rebuilt without empty items and with a ';' after each kept one: removing
            // b from "a;b;c" gives "a;c;".
            while (!values.empty()) {
                size_t semi = values.find(';');
                std::string_view app = values.substr(0, semi);
                if (!app.empty() && app != desktopFile)
                    kept += std::string(app) + ";";
                values.remove_prefix(semi == std::string_view::npos ? values.size() : semi + 1);
            }
            if (kept.empty())
                return;
            out += prefix + kept + "\n";
            return;
        }
        out += std::string(line) + "\n";
    });
    // forEachLine sees no line after a final line feed; keep the text's own end.
    if (!text.empty() && text.back() != '\n' && !out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

namespace {

// Accepts leading spaces or NULs, octal digits, then only spaces or NULs. A field without digits
// fails, and value may hold a partial number after a failure.
bool octalField(std::string_view field, uint64_t& value)
{
    value = 0;
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\0'))
        ++i;
    bool any = false;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Checked before multiplying: at or below this limit, times 8 fits in 64 bits and leaves
        // the low three bits free for the digit.
        if (value > (UINT64_MAX >> 3))
            return false;
        value = value * 8 + static_cast<uint64_t>(field[i] - '0');
        any = true;
    }
    for (; i < field.size(); ++i)
        if (field[i] != ' ' && field[i] != '\0')
            return false;
    return any;
}

std::string cString(std::string_view field)
{
    // A name that fills its field has no NUL; find then gives npos and the whole field is used.
    size_t nul = field.find('\0');
    return std::string(field.substr(0, nul));
}

// Compares whole components, so "a/../b" is refused while "a..b" passes.
bool safeName(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

bool readTarArchive(std::string_view archive, std::vector<TarEntry>& entries)
{
    size_t pos = 0;
    while (pos + 512 <= archive.size()) {
        std::string_view header = archive.substr(pos, 512);
        if (header.find_first_not_of('\0') == std::string_view::npos)
            return true; // end-of-archive block
        uint64_t checksum = 0;
        if (!octalField(header.substr(148, 8), checksum))
            return false;
        uint64_t sum = 0;
        // The checksum field itself counts as eight spaces, since the sum is defined that way.
        for (size_t i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        if (sum != checksum)
            return false;
        uint64_t size = 0, mode = 0;
        if (!octalField(header.substr(124, 12), size) || !octalField(header.substr(100, 8), mode))
            return false;
        std::string name = cString(header.substr(0, 100));
        if (header.substr(257, 5) == "ustar") {
            std::string prefix = cString(header.substr(345, 155));
            if (!prefix.empty())
                name = prefix + "/" + name;
        }
        char type = header[156];
        pos += 512;
        // Subtracting from the archive size avoids the overflow that pos + size could have with a
        // huge size field.
        if (size > archive.size() - pos)
            return false;
        std::string_view data = archive.substr(pos, static_cast<size_t>(size));
        // Data is padded to whole blocks: 1000 bytes advance pos by 1024. The clamp below accepts
        // a last entry whose padding is cut short.
        pos += static_cast<size_t>((size + 511) / 512 * 512);
        if (pos > archive.size())
            pos = archive.size();
        while (name.size() > 2 && name.compare(0, 2, "./") == 0)
            name.erase(0, 2);
        bool isDir = type == '5';
        // pos has already passed the data, so skipping an entry here still lands on the next
        // header.
        if (type != '0' && type != '\0' && !isDir)
            continue;
        if (isDir && !name.empty() && name.back() == '/')
            name.pop_back();
        if (name == "." || name.empty())
            continue;
        // Must follow the "./" stripping, which can expose an absolute path: ".//etc" becomes
        // "/etc".
        if (!safeName(name))
            return false;
        TarEntry entry;
        entry.name = name;
        entry.isDirectory = isDir;
        entry.mode = static_cast<unsigned>(mode & 07777);
        if (!isDir)
            entry.data = std::string(data);
        entries.push_back(std::move(entry));
    }
    // Without an end block, the archive is accepted only if no partial header remains; empty input
    // therefore gives true.
    return pos == archive.size();
}

} // namespace zvplatform
