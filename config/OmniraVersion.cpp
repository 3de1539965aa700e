/*
 * Holds the three texts of a version, turns them into one semicolon-separated line and back, and
 * compares them field by field. The digest is computed over that same line, so changing its format
 * changes the digests. shouldUpgrade compares whole versions when the platform has no patch entry;
 * with an entry it looks at the client's revision alone.
 */
#include "config/OmniraVersion.h"

#include "logging/blog.h"

#include <openssl/evp.h>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace {
const char kUnknownVersion[] = "unknown_version";
}

OmniraVersion::OmniraVersion(std::string version, std::string revision, std::string date)
    : version_(std::move(version)), revision_(std::move(revision)), date_(std::move(date))
{
}

std::string OmniraVersion::toString() const
{
    // Without a version text the revision and date are dropped as well, so they do not survive a
    // round trip.
    if (!isValid())
        return kUnknownVersion;
    return version_ + ';' + revision_ + ';' + date_ + ';';
}

OmniraVersion OmniraVersion::fromString(const std::string& text)
{
    if (text == kUnknownVersion)
        return OmniraVersion();
    std::string fields[3];
    size_t pos = 0;
    // pos can reach text.size() but not pass it, and substr there gives an empty field. "1.2;45"
    // yields "1.2", moves pos to 4, takes "45" as the rest and stops, leaving the date empty.
    for (int i = 0; i < 3 && pos <= text.size(); ++i) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) {
            fields[i] = text.substr(pos);
            break;
        }
        fields[i] = text.substr(pos, end - pos);
        pos = end + 1;
    }
    return OmniraVersion(fields[0], fields[1], fields[2]);
}

bool OmniraVersion::equals(const OmniraVersion& other) const
{
    return version_ == other.version_ && revision_ == other.revision_ && date_ == other.date_;
}

bool OmniraVersion::lessThan(const OmniraVersion& other) const
{
    // Character order decides, so "10.0" sorts before "9.0".
    return std::tie(version_, revision_, date_) < std::tie(other.version_, other.revision_, other.date_);
}

std::string OmniraVersion::digestWith(const std::string& text) const
{
    // A valid version already ends in a semicolon, so two stand before the text, as in
    // "1;2;3;;text".
    std::string input = toString() + ';' + text;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), md, &len, EVP_sha512(), nullptr) != 1)
        throw std::runtime_error("OmniraVersion::digestWith -- SHA-512 failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    // The high half of a byte comes first: 0xa7 becomes "a7".
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 0xf];
    }
    return hex;
}

bool shouldUpgrade(const OmniraVersion& server, const OmniraVersion& client, const StringMap& patches,
                   const std::string& platformId)
{
    // An empty id is only logged; the lookup below still runs with it.
    if (platformId.empty())
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_WARNING, "No platform id passed for patch consideration\n");
    auto patch = patches.find(platformId);
    if (patch == patches.end()) {
        bool differ = !server.equals(client);
        if (differ) {
            std::string line = "Build versions did not match [" + server.toString() + "]!=[" + client.toString() + "]";
            BLOG_PRINTF(BC_AUTO_UPDATER, BL_NOTICE, "%s\n", line.c_str());
        } else {
            std::string line = "No patches given for this platform [" + platformId + "] and the build versions match";
            BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "%s\n", line.c_str());
        }
        return differ;
    }
    // The server version is not consulted here: a client equal to the server is still upgraded
    // when its revision differs from the patch.
    if (patch->second == client.revision()) {
        std::string line = "Patch for our platform [" + patch->second + "] is our revision [" + client.revision()
                           + "], so no upgrade.";
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "%s\n", line.c_str());
        return false;
    }
    std::string line = "Our revision [" + client.revision() + "] is not the patch for our platform [" + patch->second
                       + "], asking for upgrade.";
    BLOG_PRINTF(BC_AUTO_UPDATER, BL_NOTICE, "%s\n", line.c_str());
    return true;
}
