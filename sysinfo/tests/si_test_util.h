// Shared pieces of the system-information tests: a reply sink that records,
// a subcategory whose content and actions the test sets, and the reading of
// the escaped lists the replies carry.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "misc/util/escaped_map.h"
#include "sysinfo/SITree.h"

namespace sitest {

class RecordingSink : public sysinfo::SIReplySink {
public:
    std::string key = "CKEY";
    std::vector<StringMap> replies;
    void sendMessage(const StringMap& reply) override { replies.push_back(reply); }
    std::string conferenceKeyText() const override { return key; }
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        for (const StringMap& r : replies)
            out.push_back(r.at("action") + (r.count("subcatID") ? ":" + r.at("catID") + "/" + r.at("subcatID") : ""));
        return out;
    }
};

// Content from a function of the test's own.
class FakeSubcategory : public sysinfo::ASISubcategory {
public:
    typedef std::function<void(sysinfo::SIGrid&, std::vector<std::string>&)> Gather;
    FakeSubcategory(sysinfo::ASICategory* category, const std::string& id, Gather gather = {})
        : ASISubcategory(category, "Title " + id, id, "table", 0, 0, "ascending")
        , gather_(std::move(gather))
    {
    }
    void gatherData(sysinfo::SIGrid& grid, std::vector<std::string>& popup) override
    {
        ++gathered;
        if (gather_)
            gather_(grid, popup);
    }
    int gathered = 0;

private:
    Gather gather_;
};

inline FakeSubcategory* addFake(sysinfo::ASICategory* c, const std::string& id, FakeSubcategory::Gather g = {})
{
    return static_cast<FakeSubcategory*>(c->addSubcategory(std::make_unique<FakeSubcategory>(c, id, std::move(g))));
}

inline sysinfo::ASICategory* addCategory(sysinfo::ASIProvider& p, const std::string& id)
{
    return p.addCategory(std::make_unique<sysinfo::ASICategory>(&p, "Cat " + id, id, false));
}

// "tableData" read back: rows of cells.
inline std::vector<std::vector<std::string>> rowsOf(const std::string& tableData)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string& row : splitEscaped(tableData, ';'))
        rows.push_back(splitEscaped(row, ';'));
    return rows;
}

// PATH set (unset for nullptr), and the working directory when one is
// given, for its lifetime.
class ScopedSearchPath {
public:
    explicit ScopedSearchPath(const char* path, const std::string& workingDir = std::string())
    {
        const char* old = std::getenv("PATH");
        hadPath_ = old != nullptr;
        savedPath_ = hadPath_ ? old : "";
        if (path != nullptr)
            ::setenv("PATH", path, 1);
        else
            ::unsetenv("PATH");
        if (!workingDir.empty()) {
            char here[PATH_MAX];
            if (::getcwd(here, sizeof here) != nullptr && ::chdir(workingDir.c_str()) == 0)
                savedDir_ = here;
        }
    }
    ~ScopedSearchPath()
    {
        if (!savedDir_.empty() && ::chdir(savedDir_.c_str()) != 0)
            std::abort();
        if (hadPath_)
            ::setenv("PATH", savedPath_.c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    ScopedSearchPath(const ScopedSearchPath&) = delete;
    ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

private:
    bool hadPath_ = false;
    std::string savedPath_;
    std::string savedDir_;
};

}  // namespace sitest
