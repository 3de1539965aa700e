#include "config/CMirrorConfigDB.h"

#include <stdexcept>

CMirrorConfigDB::CMirrorConfigDB(AConfigDB* first, AConfigDB* second, bool mirrorReads, bool writeFirstOnly)
    : first_(first), second_(second), mirrorReads_(mirrorReads), writeFirstOnly_(writeFirstOnly)
{
    if (!first_ || !second_)
        throw std::invalid_argument("CMirrorConfigDB -- both stores are needed");
}

CMirrorConfigDB::CMirrorConfigDB(std::unique_ptr<AConfigDB> first, std::unique_ptr<AConfigDB> second, bool mirrorReads,
                                 bool writeFirstOnly)
    : ownedFirst_(std::move(first)), ownedSecond_(std::move(second)), first_(ownedFirst_.get()),
      second_(ownedSecond_.get()), mirrorReads_(mirrorReads), writeFirstOnly_(writeFirstOnly)
{
    if (!first_ || !second_)
        throw std::invalid_argument("CMirrorConfigDB -- both stores are needed");
}

CMirrorConfigDB::~CMirrorConfigDB() = default;

std::string CMirrorConfigDB::readValue(const std::string& key, const std::string& def, const std::string& section,
                                       int* type) const
{
    const std::string marker(config::kAbsentValueMarker);
    int t = config::kTypeEmpty;
    std::string value = first_->readValue(key, marker, section, &t);
    if (value == marker) {
        if (type)
            *type = config::kTypeEmpty;
        return def;
    }
    if (mirrorReads_)
        second_->writeValue(key, value, section, t);
    if (type)
        *type = t;
    return value;
}

void CMirrorConfigDB::writeValue(const std::string& key, const std::string& value, const std::string& section, int type)
{
    first_->writeValue(key, value, section, type);
    if (!writeFirstOnly_)
        second_->writeValue(key, value, section, type);
}

std::unique_ptr<AConfigDB> CMirrorConfigDB::openSubDB(const std::string& name)
{
    std::unique_ptr<AConfigDB> a = first_->openSubDB(name);
    std::unique_ptr<AConfigDB> b = second_->openSubDB(name);
    if (!a || !b)
        return nullptr;
    return std::make_unique<CMirrorConfigDB>(std::move(a), std::move(b), mirrorReads_, writeFirstOnly_);
}

void CMirrorConfigDB::deleteKey(const std::string& name)
{
    first_->deleteKey(name);
    if (!writeFirstOnly_)
        second_->deleteKey(name);
}

void CMirrorConfigDB::clearValue(const std::string& key, const std::string& section)
{
    first_->clearValue(key, section);
    if (!writeFirstOnly_)
        second_->clearValue(key, section);
}

std::vector<std::string> CMirrorConfigDB::getSectionNames(const std::string& section) const
{
    return first_->getSectionNames(section);
}

std::vector<std::string> CMirrorConfigDB::getKeyNames(const std::string& section) const
{
    return first_->getKeyNames(section);
}

bool CMirrorConfigDB::renameSubDB(const std::string& oldName, const std::string& newName, const std::string& parent)
{
    bool renamed = first_->renameSubDB(oldName, newName, parent);
    if (!writeFirstOnly_)
        second_->renameSubDB(oldName, newName, parent);
    return renamed;
}

bool CMirrorConfigDB::renameKey(const std::string& oldKey, const std::string& newKey, const std::string& section)
{
    bool renamed = first_->renameKey(oldKey, newKey, section);
    if (!writeFirstOnly_)
        second_->renameKey(oldKey, newKey, section);
    return renamed;
}

bool CMirrorConfigDB::ioTest()
{
    bool ok = first_->ioTest();
    if (!writeFirstOnly_ || mirrorReads_)
        ok = second_->ioTest() && ok;
    return ok;
}
