#include "config/CCarbonCopyConfigDB.h"

#include "config/section_path.h"

#include <stdexcept>

using config::equalsNoCase;
using config::isSameOrBelow;
using config::trimSectionPath;

namespace {
std::vector<CCarbonCopyConfigDB::Entry> normalised(std::vector<CCarbonCopyConfigDB::Entry> entries)
{
    for (auto& e : entries)
        e.section = trimSectionPath(e.section);
    return entries;
}
} // namespace

CCarbonCopyConfigDB::CCarbonCopyConfigDB(AConfigDB* primary, AConfigDB* backup, std::vector<Entry> entries)
    : primary_(primary), backup_(backup), entries_(normalised(std::move(entries)))
{
    if (!primary_ || !backup_)
        throw std::invalid_argument("CCarbonCopyConfigDB -- both stores are needed");
}

CCarbonCopyConfigDB::CCarbonCopyConfigDB(std::unique_ptr<AConfigDB> primary, std::unique_ptr<AConfigDB> backup,
                                         std::vector<Entry> entries)
    : ownedPrimary_(std::move(primary)), ownedBackup_(std::move(backup)), primary_(ownedPrimary_.get()),
      backup_(ownedBackup_.get()), entries_(normalised(std::move(entries)))
{
    if (!primary_ || !backup_)
        throw std::invalid_argument("CCarbonCopyConfigDB -- both stores are needed");
}

CCarbonCopyConfigDB::~CCarbonCopyConfigDB() = default;

bool CCarbonCopyConfigDB::isCarbonCopied(const std::string& key, const std::string& section) const
{
    std::string s = trimSectionPath(section);
    for (const Entry& e : entries_)
        if (equalsNoCase(e.section, s) && (e.key.empty() || equalsNoCase(e.key, key)))
            return true;
    return false;
}

std::string CCarbonCopyConfigDB::readValue(const std::string& key, const std::string& def, const std::string& section,
                                           int* type) const
{
    if (!isCarbonCopied(key, section))
        return primary_->readValue(key, def, section, type);
    const std::string marker(config::kAbsentValueMarker);
    std::string value = primary_->readValue(key, marker, section, type);
    if (value != marker)
        return value;
    value = backup_->readValue(key, marker, section, type);
    if (value != marker)
        return value;
    if (type)
        *type = config::kTypeEmpty;
    return def;
}

void CCarbonCopyConfigDB::writeValue(const std::string& key, const std::string& value, const std::string& section,
                                     int type)
{
    primary_->writeValue(key, value, section, type);
    if (isCarbonCopied(key, section))
        backup_->writeValue(key, value, section, type);
}

std::unique_ptr<AConfigDB> CCarbonCopyConfigDB::openSubDB(const std::string& name)
{
    std::unique_ptr<AConfigDB> p = primary_->openSubDB(name);
    std::unique_ptr<AConfigDB> b = backup_->openSubDB(name);
    if (!p || !b)
        return nullptr;
    // The child sees the entries below its section, relative to it.
    std::string base = trimSectionPath(name);
    std::vector<Entry> below;
    for (const Entry& e : entries_) {
        if (base.empty())
            below.push_back(e);
        else if (isSameOrBelow(e.section, base))
            below.push_back({e.section.size() == base.size() ? std::string() : e.section.substr(base.size() + 1), e.key});
    }
    return std::make_unique<CCarbonCopyConfigDB>(std::move(p), std::move(b), std::move(below));
}

void CCarbonCopyConfigDB::deleteKey(const std::string& name)
{
    primary_->deleteKey(name);
    std::string base = trimSectionPath(name);
    for (const Entry& e : entries_)
        if (isSameOrBelow(e.section, base)) {
            backup_->deleteKey(name);
            return;
        }
}

void CCarbonCopyConfigDB::clearValue(const std::string& key, const std::string& section)
{
    primary_->clearValue(key, section);
    if (isCarbonCopied(key, section))
        backup_->clearValue(key, section);
}

std::vector<std::string> CCarbonCopyConfigDB::getSectionNames(const std::string& section) const
{
    return primary_->getSectionNames(section);
}

std::vector<std::string> CCarbonCopyConfigDB::getKeyNames(const std::string& section) const
{
    return primary_->getKeyNames(section);
}

bool CCarbonCopyConfigDB::ioTest()
{
    bool ok = primary_->ioTest();
    return backup_->ioTest() && ok;
}
