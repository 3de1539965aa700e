#include "config/AConfigDB.h"

#include "config/section_path.h"
#include "misc/util/static_init.h"
#include "misc/util/string_utils.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace config {

// The same texts as process-wide objects, for code that holds them by reference.
const std::string gSecureValuePrefix ZV_STATIC_INIT(zvinit::kSecuredPrefix){kSecureValuePrefix};
const std::string gAbsentValueMarker ZV_STATIC_INIT(zvinit::kAbsentMarker){kAbsentValueMarker};

bool parseInt32(std::string_view text, int& out)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return false;
    size_t e = text.find_last_not_of(" \t\r\n");
    text = text.substr(b, e - b + 1);
    bool negative = false;
    if (text.front() == '-' || text.front() == '+') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value < INT_MIN || value > INT_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

} // namespace config

using config::joinSectionPath;

AConfigDB::~AConfigDB() = default;

void AConfigDB::writeInt(const std::string& key, int value, const std::string& section)
{
    writeValue(key, std::to_string(value), section, config::kTypeInteger);
}

void AConfigDB::writeData(const std::string& key, std::string_view data, const std::string& section)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(data.size() * 2);
    for (char c : data) {
        auto u = static_cast<unsigned char>(c);
        hex += digits[u >> 4];
        hex += digits[u & 0xf];
    }
    writeValue(key, hex, section, config::kTypeText);
}

std::string AConfigDB::readData(const std::string& key, const std::string& section) const
{
    std::string hex = readValue(key, std::string(), section);
    if (hex.size() % 2)
        return std::string();
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexDigitValue(hex[i]);
        int lo = hexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::string();
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::unique_ptr<AConfigDB> AConfigDB::openSubDB(const std::string&)
{
    return nullptr;
}

void AConfigDB::deleteKey(const std::string&) {}

void AConfigDB::clearValue(const std::string& key, const std::string& section)
{
    writeValue(key, std::string(), section, config::kTypeEmpty);
}

std::vector<std::string> AConfigDB::getSectionNames(const std::string&) const
{
    return {};
}

std::vector<std::string> AConfigDB::getKeyNames(const std::string&) const
{
    return {};
}

std::vector<std::string> AConfigDB::readList(const std::string& listName, const std::string& section) const
{
    std::vector<std::string> out;
    int count = getInt(listName + "_count", 0, section);
    if (count <= 0)
        return out;
    // A hand-edited count cannot be larger than the keys that are there.
    size_t n = std::min(static_cast<size_t>(count), getKeyCount(section));
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back(readValue(listName + std::to_string(i), std::string(), section));
    return out;
}

void AConfigDB::writeList(const std::string& listName, const std::vector<std::string>& list, const std::string& section)
{
    int old = getInt(listName + "_count", 0, section);
    size_t oldCount = old > 0 ? std::min(static_cast<size_t>(old), getKeyCount(section)) : 0;
    for (size_t i = 0; i < list.size(); ++i)
        writeValue(listName + std::to_string(i), list[i], section, config::kTypeText);
    writeInt(listName + "_count", static_cast<int>(list.size()), section);
    for (size_t i = list.size(); i < oldCount; ++i)
        clearValue(listName + std::to_string(i), section);
}

size_t AConfigDB::getSectionCount(const std::string& section) const
{
    return getSectionNames(section).size();
}

size_t AConfigDB::getKeyCount(const std::string& section) const
{
    return getKeyNames(section).size();
}

bool AConfigDB::hasKeys(const std::string& section) const
{
    return getKeyCount(section) > 0;
}

void AConfigDB::copyKeysFrom(const AConfigDB& from, const std::string& section)
{
    for (const std::string& key : from.getKeyNames(section)) {
        int type = config::kTypeText;
        std::string value = from.readValue(key, std::string(), section, &type);
        writeValue(key, value, section, type);
    }
}

void AConfigDB::copySectionsFrom(const AConfigDB& from, const std::string& section)
{
    from.visitAllValues(
        [this](const std::string& s, const std::string& key, const std::string& value) {
            writeValue(key, value, s, config::kTypeText);
        },
        section);
}

bool AConfigDB::renameSubDB(const std::string&, const std::string&, const std::string&)
{
    return false;
}

bool AConfigDB::renameKey(const std::string& oldKey, const std::string& newKey, const std::string& section)
{
    const std::string marker(config::kAbsentValueMarker);
    int type = config::kTypeText;
    std::string value = readValue(oldKey, marker, section, &type);
    if (value == marker)
        return false;
    if (config::equalsNoCase(oldKey, newKey))
        return true;
    writeValue(newKey, value, section, type);
    clearValue(oldKey, section);
    return true;
}

bool AConfigDB::ioTest()
{
    return true;
}

int AConfigDB::getInt(const std::string& key, int def, const std::string& section) const
{
    int value = 0;
    return config::parseInt32(readValue(key, std::string(), section), value) ? value : def;
}

void AConfigDB::setInt(const std::string& key, int value, const std::string& section)
{
    writeInt(key, value, section);
}

config::SecretBytes AConfigDB::readSecureValue(const std::string& key, char mode, const std::string& section) const
{
    std::string stored = readValue(key, std::string(), section);
    if (stored.empty())
        return config::SecretBytes();
    if (stored.compare(0, config::kSecureValuePrefix.size(), config::kSecureValuePrefix) != 0)
        throw std::runtime_error("AConfigDB::readSecureValue -- value of '" + key + "' is not a protected value");
    auto codec = config::secureValueCodec();
    if (!codec)
        throw std::runtime_error("AConfigDB::readSecureValue -- no codec for protected values is installed");
    try {
        return codec->decode(std::string_view(stored).substr(config::kSecureValuePrefix.size()), mode);
    } catch (const std::exception& e) {
        throw std::runtime_error("AConfigDB::readSecureValue -- cannot read '" + key + "' -- " + e.what());
    }
}

void AConfigDB::writeSecureValue(const std::string& key, std::string_view plain, char mode, const std::string& section)
{
    auto codec = config::secureValueCodec();
    if (!codec)
        throw std::runtime_error("AConfigDB::writeSecureValue -- no codec for protected values is installed");
    std::string stored(config::kSecureValuePrefix);
    try {
        stored += codec->encode(plain, mode);
    } catch (const std::exception& e) {
        throw std::runtime_error("AConfigDB::writeSecureValue -- cannot protect '" + key + "' -- " + e.what());
    }
    writeValue(key, stored, section, config::kTypeText);
}

void AConfigDB::visitAllValues(const ValueVisitor& visitor, const std::string& section) const
{
    // Depth-first in store order, without recursion: a hand-written file can
    // nest sections very deeply.
    std::vector<std::string> pending{section};
    while (!pending.empty()) {
        std::string current = std::move(pending.back());
        pending.pop_back();
        for (const std::string& key : getKeyNames(current)) {
            std::string value = readValue(key, std::string(), current);
            if (visitor)
                visitor(current, key, value);
        }
        std::vector<std::string> children = getSectionNames(current);
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.push_back(joinSectionPath(current, *it));
    }
}
