// A small URI library: a validating parser for the generic syntax (scheme,
// authority with user information, host and port, path, query, fragment),
// a cursor over the query's key/value pairs, and the "uri_error" category.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace network {

enum class uri_error_code : int {
    invalid_syntax = 1,
    not_enough_input = 10,
    non_hex_input = 11,
    conversion_failed = 12,
};

class uri_category_impl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

const std::error_category& uri_category();
std::error_code make_error_code(uri_error_code code);

class uri_syntax_error : public std::system_error {
public:
    uri_syntax_error();
};

class percent_decoding_error : public std::system_error {
public:
    explicit percent_decoding_error(uri_error_code code);
};

class uri {
public:
    // A component's place in the text.
    struct range {
        size_t first = 0;
        size_t last = 0;
    };

    class query_cursor {
    public:
        query_cursor() = default;  // the end cursor
        std::string_view key() const { return key_; }
        std::string_view value() const { return value_; }
        query_cursor& operator++();
        friend bool operator==(const query_cursor& a, const query_cursor& b)
        {
            if (!a.active_ || !b.active_)
                return a.active_ == b.active_;
            return &a == &b;
        }

    private:
        friend class uri;
        explicit query_cursor(std::string_view query);
        void takePair();
        bool active_ = false;
        std::string_view remaining_;
        std::string_view key_;
        std::string_view value_;
    };

    // Trims blanks at both ends and parses; throws uri_syntax_error.
    explicit uri(std::string_view text);
    // The views point into the text, so a copy would point into the original.
    uri(const uri&) = delete;
    uri& operator=(const uri&) = delete;

    std::string_view string() const { return text_; }
    std::string_view scheme() const { return view(scheme_); }
    std::string_view user_info() const { return view(userInfo_); }
    std::string_view host() const { return view(host_); }
    std::string_view port() const { return view(port_); }
    std::string_view path() const { return view(path_); }
    std::string_view query() const { return view(query_); }
    std::string_view fragment() const { return view(fragment_); }

    bool has_scheme() const { return scheme_.has_value(); }
    bool has_user_info() const { return userInfo_.has_value(); }
    bool has_host() const { return host_.has_value(); }
    bool has_port() const { return port_.has_value(); }
    bool has_path() const { return path_.has_value(); }
    bool has_query() const { return query_.has_value(); }
    bool has_fragment() const { return fragment_.has_value(); }

    query_cursor query_begin() const;
    query_cursor query_end() const { return query_cursor(); }

private:
    friend class UriParser;
    std::string_view view(const std::optional<range>& r) const
    {
        return r ? std::string_view(text_).substr(r->first, r->last - r->first) : std::string_view();
    }

    std::string text_;
    std::optional<range> scheme_, userInfo_, host_, port_, path_, query_, fragment_;
};

}  // namespace network

namespace std {
template <>
struct is_error_code_enum<network::uri_error_code> : true_type {};
}  // namespace std
