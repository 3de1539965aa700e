#include "pinned_client/PinnedURL.h"

#include "client/ASDCustClient.h"
#include "connection/uri.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace pinned {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

std::string decoded(std::string_view in)
{
    std::string out;
    percentDecode(in, out);
    return out;
}

void encode(std::string_view in, std::string& out, std::string_view extra)
{
    for (char c : in)
        percentEncodeChar(c, out, extra);
}

} // namespace

std::string PinnedURL::queryValue(const std::string& key, const std::string& fallback) const
{
    const auto at = std::lower_bound(query.begin(), query.end(), key,
                                     [](const auto& pair, const std::string& k) { return pair.first < k; });
    return at != query.end() && at->first == key ? at->second : fallback;
}

void PinnedURL::addQuery(std::string key, std::string value)
{
    // After the last pair of an equal key, so repeats keep their order.
    const auto at = std::upper_bound(query.begin(), query.end(), key,
                                     [](const std::string& k, const auto& pair) { return k < pair.first; });
    query.insert(at, {std::move(key), std::move(value)});
}

void percentDecode(std::string_view in, std::string& out)
{
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size())
            throw network::percent_decoding_error(network::uri_error_code::not_enough_input);
        const int high = hexValue(in[i + 1]);
        const int low = hexValue(in[i + 2]);
        if (high < 0 || low < 0)
            throw network::percent_decoding_error(network::uri_error_code::non_hex_input);
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
}

void percentEncodeChar(char c, std::string& out, std::string_view extra)
{
    if (unreserved(c) || extra.find(c) != std::string_view::npos) {
        out += c;
        return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

PinnedURL parsePinnedURL(std::string_view text)
{
    const network::uri parsed(text);
    PinnedURL url;
    url.scheme = std::string(parsed.scheme());
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url.userInfo = decoded(parsed.user_info());
    url.host = decoded(parsed.host());
    url.path = decoded(parsed.path());
    url.fragment = decoded(parsed.fragment());
    if (parsed.has_port() && !parsed.port().empty()) {
        // Decimal from the start of the text; the parser admits digits only.
        long value = 0;
        for (char c : parsed.port()) {
            if (c < '0' || c > '9' || value > 65535)
                break;
            value = value * 10 + (c - '0');
        }
        url.port = value > 65535 ? 0 : static_cast<int>(value);
    } else if (parsed.has_host()) {
        url.port = url.scheme == "https" ? 443 : url.scheme == "http" ? 80 : 0;
    }
    for (auto pair = parsed.query_begin(); !(pair == parsed.query_end()); ++pair)
        url.addQuery(decoded(pair.key()), decoded(pair.value()));
    return url;
}

std::string buildQueryString(const PinnedURL& url)
{
    std::string out;
    for (const auto& [key, value] : url.query) {
        if (key.empty())
            throw std::runtime_error("query string key was empty");
        out += out.empty() ? '?' : '&';
        encode(key, out, "/?");
        out += '=';
        encode(value, out, "/?");
    }
    return out;
}

std::string buildPinnedURL(const PinnedURL& url)
{
    if (url.scheme.empty())
        return std::string();
    std::string out = url.scheme + ":";
    if (!url.host.empty()) {
        out += "//";
        if (!url.userInfo.empty()) {
            encode(url.userInfo, out, ":");
            out += '@';
        }
        encode(url.host, out, "[:]");
        const bool defaultPort = url.port == 0 || (url.port == 80 && url.scheme == "http")
            || (url.port == 443 && url.scheme == "https");
        if (!defaultPort)
            out += ":" + std::to_string(url.port);
    }
    encode(url.path, out, "/.@%;=");
    out += buildQueryString(url);
    if (!url.fragment.empty()) {
        out += '#';
        encode(url.fragment, out, "/.@&l;=%");
    }
    return out;
}

std::string pinnedScheme() { return "pinned-" + ASDCustClient::getDashedCompanyName(); }
std::string pinnedPokeScheme() { return "pinned-poke-" + ASDCustClient::getDashedCompanyName(); }

} // namespace pinned
