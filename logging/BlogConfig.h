// The logging configuration: INI text with sections under "blog/".
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Reads the configuration file (after the built-in default text); true when
// the file existed and was read. An empty path ends the watching.
bool blogReadConfig(const std::string& path);
void blogSetDefaultConfig(const std::string& text);
std::string blogGetDefaultConfig();
// Paths of the log files that path outlets opened during the last read.
std::vector<std::string> blogLogFiles();
// Called by the writer thread every cycle: rereads a file that changed.
void blogCheckConfigReload();
// Makes the next blogCheckConfigReload look at the file at once.
void blogScheduleReloadCheckNow();

// Whether a configuration file may be read by a process running as euid:
// as root only a root-owned file that no one else can write.
bool blogConfigFileTrusted(const struct stat& st, uid_t euid);

// The INI text of a logging configuration, parsed from memory. Section and
// key names match without regard to case; order is the text's.
class BlogIniText {
public:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    explicit BlogIniText(std::string_view text);
    const std::vector<Section>& sections() const { return sections_; }
    const Section* find(std::string_view section) const;
    std::string value(std::string_view section, std::string_view key, const std::string& fallback) const;

private:
    std::vector<Section> sections_;
};

// Applies one configuration text to the registry; blogConfigLock is held for writing.
void blogParseConfig(const BlogIniText& ini);
// Replaces "$NAME" variables of an output value.
void blogExpandOutputPath(std::string& text);
