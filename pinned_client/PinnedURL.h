// The pinned client's own URLs ("pinned-<company>://<session key>?...") and
// the percent coding they travel in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pinned {

struct PinnedURL {
    std::string scheme;    // lower-cased by the parser
    std::string userInfo;
    std::string host;
    int port = 0;          // 0: none
    std::string path;
    // Sorted by key; a repeated key gives one pair per occurrence, in the
    // order they came.
    std::vector<std::pair<std::string, std::string>> query;
    std::string fragment;

    // The first pair of the key; fallback when there is none.
    std::string queryValue(const std::string& key, const std::string& fallback = std::string()) const;
    void addQuery(std::string key, std::string value);
};

// Throws network::uri_syntax_error for text that is not a URL and
// network::percent_decoding_error for a bad escape.
PinnedURL parsePinnedURL(std::string_view text);
std::string buildPinnedURL(const PinnedURL& url);
// "?k=v&k2=v2", empty for no pairs. Throws std::runtime_error
// "query string key was empty".
std::string buildQueryString(const PinnedURL& url);

// Appends c as it is when unreserved or in extra, else as "%XX".
void percentEncodeChar(char c, std::string& out, std::string_view extra);
// Appends the decoded range; "+" stays. Throws network::percent_decoding_error.
void percentDecode(std::string_view in, std::string& out);

// The scheme of this installation's URLs: "pinned-" and the dashed company.
std::string pinnedScheme();
std::string pinnedPokeScheme();

} // namespace pinned
