#include "config/section_path.h"

#include <unordered_set>

namespace config {

namespace {
char lowerChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lowerChar(c);
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerChar(a[i]) != lowerChar(b[i]))
            return false;
    return true;
}

std::string trimSectionPath(std::string_view path)
{
    size_t begin = path.find_first_not_of('\\');
    if (begin == std::string_view::npos)
        return std::string();
    size_t end = path.find_last_not_of('\\');
    return std::string(path.substr(begin, end - begin + 1));
}

std::string joinSectionPath(std::string_view prefix, std::string_view name)
{
    std::string p = trimSectionPath(prefix);
    std::string n = trimSectionPath(name);
    if (p.empty())
        return n;
    if (n.empty())
        return p;
    return p + '\\' + n;
}

bool isSameOrBelow(std::string_view name, std::string_view path)
{
    if (path.empty())
        return true;
    if (name.size() < path.size() || !equalsNoCase(name.substr(0, path.size()), path))
        return false;
    return name.size() == path.size() || name[path.size()] == '\\';
}

std::vector<std::string> childSectionNames(const std::vector<std::string>& names, std::string_view path)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const std::string& name : names) {
        std::string_view rest;
        if (path.empty()) {
            rest = name;
        } else {
            if (name.size() <= path.size() + 1 || !isSameOrBelow(name, path))
                continue;
            rest = std::string_view(name).substr(path.size() + 1);
        }
        std::string_view first = rest.substr(0, rest.find('\\'));
        if (first.empty())
            continue;
        if (seen.insert(lowerAscii(first)).second)
            out.emplace_back(first);
    }
    return out;
}

} // namespace config
