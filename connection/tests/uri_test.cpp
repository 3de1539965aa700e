// The URI parser: a table of accepted texts with their components, a table
// of refused ones, the query cursor and the error category.
#include <gtest/gtest.h>

#include <vector>

#include "connection/uri.h"

using network::uri;

namespace {

// "-" marks an absent component.
struct Accepted {
    const char* text;
    const char* scheme;
    const char* userInfo;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
};

void expectPart(bool has, std::string_view value, const char* want, const char* what, const char* text)
{
    if (std::string_view(want) == "-") {
        EXPECT_FALSE(has) << what << " of " << text;
    } else {
        EXPECT_TRUE(has) << what << " of " << text;
        EXPECT_EQ(value, want) << what << " of " << text;
    }
}

}  // namespace

TEST(Uri, AcceptedForms)
{
    const Accepted cases[] = {
        {"s://user:pw@h:8080/a/b?x=1&y=2#f", "s", "user:pw", "h", "8080", "/a/b", "x=1&y=2", "f"},
        {"s://[::1]:443/", "s", "-", "[::1]", "443", "/", "-", "-"},
        {"s://[::1]", "s", "-", "[::1]", "-", "", "-", "-"},
        {"s://[::1", "s", "-", "[::1", "-", "", "-", "-"},
        {"s://[a]b]/p", "s", "-", "[a]b]", "-", "/p", "-", "-"},
        {"s://h:65535/", "s", "-", "h", "65535", "/", "-", "-"},
        {"s://h:65534/", "s", "-", "h", "65534", "/", "-", "-"},
        {"s://h:/", "s", "-", "h", "", "/", "-", "-"},
        {"s://h:8x0/", "s", "-", "h", "8x0", "/", "-", "-"},  // the plain authority's port is not checked further
        {"s://u@h:80?q", "s", "u", "h", "80", "", "q", "-"},
        {"s://u@h:", "s", "u", "h", "", "", "-", "-"},
        {"s://u%41@h#frag/?", "s", "u%41", "h", "-", "", "-", "frag/?"},
        {"s://h?a/b?c#d", "s", "-", "h", "-", "", "a/b?c", "d"},
        {"m:someone@h", "m", "-", "-", "-", "someone@h", "-", "-"},
        {"urn:a:b%20c", "urn", "-", "-", "-", "a:b%20c", "-", "-"},
        {"x+y.z-1:", "x+y.z-1", "-", "-", "-", "-", "-", "-"},
        {"s:/", "s", "-", "-", "-", "/", "-", "-"},
        {"s:/a/b", "s", "-", "-", "-", "/a/b", "-", "-"},
        {"  \t s://h\r\n", "s", "-", "h", "-", "", "-", "-"},
        {" \t\n ", "-", "-", "-", "-", "-", "-", "-"},
    };
    for (const Accepted& c : cases) {
        try {
            uri u(c.text);
            expectPart(u.has_scheme(), u.scheme(), c.scheme, "scheme", c.text);
            expectPart(u.has_user_info(), u.user_info(), c.userInfo, "user_info", c.text);
            expectPart(u.has_host(), u.host(), c.host, "host", c.text);
            expectPart(u.has_port(), u.port(), c.port, "port", c.text);
            expectPart(u.has_path(), u.path(), c.path, "path", c.text);
            expectPart(u.has_query(), u.query(), c.query, "query", c.text);
            expectPart(u.has_fragment(), u.fragment(), c.fragment, "fragment", c.text);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.text << ": " << e.what();
        }
    }
}

TEST(Uri, RefusedForms)
{
    const char* cases[] = {
        "no colon here", "1s://x", "s://", "s://:80", "s://@h", "s://h:65536/", "s://h:-1/",
        "s://h:99999999999999999999/", "s://u@h:8x", "s://u@", "s://u@:1", "s://u^@h", "s://u%4@h",
        "s://[::1]:x", "s://[::1]:70000", "s:a b", "s:%zz", "s:a%4", "s://h/a b", "s://h?a b", "s://h#a#b",
        "s://h/p\x01", "s\x80:x",
    };
    for (const char* text : cases) {
        try {
            uri u(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const network::uri_syntax_error& e) {
            EXPECT_EQ(e.code(), network::make_error_code(network::uri_error_code::invalid_syntax)) << text;
            EXPECT_STREQ(e.what(), "Unable to parse URI string.");
        }
    }
}

TEST(Uri, QueryCursorPairs)
{
    auto pairs = [](const char* text) {
        uri u(text);
        std::vector<std::pair<std::string, std::string>> out;
        for (auto c = u.query_begin(); !(c == u.query_end()); ++c)
            out.emplace_back(c.key(), c.value());
        return out;
    };
    typedef std::vector<std::pair<std::string, std::string>> Pairs;
    EXPECT_EQ(pairs("s://h?x=1&y=2"), (Pairs{{"x", "1"}, {"y", "2"}}));
    EXPECT_EQ(pairs("s://h?a=1&&b"), (Pairs{{"a", "1"}, {"", ""}, {"b", ""}}));
    EXPECT_EQ(pairs("s://h?a=b=c;d&"), (Pairs{{"a", "b=c"}, {"d", ""}}));
    EXPECT_TRUE(pairs("s://h?").empty());
    EXPECT_TRUE(pairs("s://h").empty());

    uri u("s://h?a&b");
    auto c1 = u.query_begin();
    auto c2 = u.query_begin();
    EXPECT_TRUE(c1 == c1);
    EXPECT_FALSE(c1 == c2);  // active cursors are equal only to themselves
    EXPECT_FALSE(c1 == u.query_end());
    EXPECT_TRUE(u.query_end() == uri::query_cursor());
}

TEST(Uri, ErrorCategory)
{
    const std::error_category& cat = network::uri_category();
    EXPECT_STREQ(cat.name(), "uri_error");
    EXPECT_EQ(&cat, &network::uri_category());
    EXPECT_EQ(cat.message(1), "Unable to parse URI string.");
    EXPECT_EQ(cat.message(10), "Percent decoding: Not enough input.");
    EXPECT_EQ(cat.message(11), "Percent decoding: Non-hex input.");
    EXPECT_EQ(cat.message(12), "Percent decoding: Conversion failed.");
    EXPECT_EQ(cat.message(2), "Unknown URI error.");
    network::percent_decoding_error e(network::uri_error_code::non_hex_input);
    EXPECT_STREQ(e.what(), "Percent decoding: Non-hex input.");
    EXPECT_EQ(e.code().category(), cat);
    const std::error_code ec = network::uri_error_code::not_enough_input;
    EXPECT_EQ(ec.value(), 10);
}
