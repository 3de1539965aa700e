#include "connection/uri.h"

#include <cstdlib>

namespace network {

const char* uri_category_impl::name() const noexcept
{
    return "uri_error";
}

std::string uri_category_impl::message(int code) const
{
    switch (static_cast<uri_error_code>(code)) {
    case uri_error_code::invalid_syntax:
        return "Unable to parse URI string.";
    case uri_error_code::not_enough_input:
        return "Percent decoding: Not enough input.";
    case uri_error_code::non_hex_input:
        return "Percent decoding: Non-hex input.";
    case uri_error_code::conversion_failed:
        return "Percent decoding: Conversion failed.";
    }
    return "Unknown URI error.";
}

const std::error_category& uri_category()
{
    static const uri_category_impl instance;
    return instance;
}

std::error_code make_error_code(uri_error_code code)
{
    return std::error_code(static_cast<int>(code), uri_category());
}

uri_syntax_error::uri_syntax_error() : std::system_error(make_error_code(uri_error_code::invalid_syntax)) {}

percent_decoding_error::percent_decoding_error(uri_error_code code) : std::system_error(make_error_code(code)) {}

// ---- parser -------------------------------------------------------------------

namespace {

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c)
{
    return isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c)
{
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

}  // namespace

// The parse keeps positions only; every failure is the one syntax error.
class UriParser {
public:
    UriParser(uri& u) : u_(u), t_(u.text_), n_(u.text_.size()) {}

    bool parse()
    {
        if (!isLetter(t_[0]))
            return false;
        size_t i = 1;
        while (i < n_ && t_[i] != ':') {
            const char c = t_[i];
            if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
                return false;
            ++i;
        }
        if (i == n_)
            return false;
        u_.scheme_ = uri::range{0, i};
        const size_t p = i + 1;
        if (p == n_)
            return true;
        if (t_[p] == '/' && p + 1 < n_ && t_[p + 1] == '/')
            return authority(p + 2);
        if (t_[p] == '/' && p + 1 == n_) {
            u_.path_ = uri::range{p, n_};
            return true;
        }
        return pathFrom(p);
    }

private:
    // A path character at i: its length (3 for a percent-encoded one), or 0.
    size_t pathChar(size_t i) const
    {
        const char c = t_[i];
        if (c == '%')
            return i + 2 < n_ && isHex(t_[i + 1]) && isHex(t_[i + 2]) ? 3 : 0;
        return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' ? 1 : 0;
    }

    bool emptyPathAt(size_t i)
    {
        u_.path_ = uri::range{i, i};
        return true;
    }

    // After a host (and port) ended at i: end, path, query or fragment.
    bool afterHost(size_t i)
    {
        if (i == n_)
            return emptyPathAt(n_);
        switch (t_[i]) {
        case '/':
            return pathFrom(i);
        case '?':
            emptyPathAt(i);
            return queryFrom(i + 1);
        case '#':
            emptyPathAt(i);
            return fragmentFrom(i + 1);
        default:
            return false;
        }
    }

    // strtoul's reading of the port text; 65535 is the last valid port.
    static bool portValueOk(std::string_view text)
    {
        const std::string copy(text);
        const unsigned long value = std::strtoul(copy.c_str(), nullptr, 10);
        return value <= 65535;
    }

    bool authority(size_t a)
    {
        if (a == n_ || t_[a] == ':' || t_[a] == '@')
            return false;
        size_t lastColon = std::string::npos;
        for (size_t i = a;; ++i) {
            if (i == n_) {
                if (!split(a, n_, lastColon))
                    return false;
                return emptyPathAt(n_);
            }
            const char c = t_[i];
            if (c == '@') {
                for (size_t j = a; j < i; ++j) {
                    const char d = t_[j];
                    if (d == '%') {
                        if (j + 2 >= i || !isHex(t_[j + 1]) || !isHex(t_[j + 2]))
                            return false;
                        j += 2;
                    } else if (!isUnreserved(d) && !isSubDelim(d) && d != ':') {
                        return false;
                    }
                }
                u_.userInfo_ = uri::range{a, i};
                return hostAfterUserInfo(i + 1);
            }
            if (c == '[')
                return bracketedHost(i);
            if (c == '/' || c == '?' || c == '#') {
                if (!split(a, i, lastColon))
                    return false;
                return afterHost(i);
            }
            if (c == ':')
                lastColon = i;
        }
    }

    bool split(size_t a, size_t e, size_t lastColon)
    {
        if (lastColon == std::string::npos) {
            u_.host_ = uri::range{a, e};
            return true;
        }
        u_.host_ = uri::range{a, lastColon};
        u_.port_ = uri::range{lastColon + 1, e};
        return portValueOk(std::string_view(t_).substr(lastColon + 1, e - lastColon - 1));
    }

    bool bracketedHost(size_t b)
    {
        size_t j = b + 1;
        for (;;) {
            while (j < n_ && t_[j] != ']')
                ++j;
            if (j == n_) {
                u_.host_ = uri::range{b, n_};
                return emptyPathAt(n_);
            }
            const size_t k = j + 1;
            if (k == n_) {
                u_.host_ = uri::range{b, n_};
                return emptyPathAt(n_);
            }
            const char c = t_[k];
            if (c == ':' || c == '/' || c == '?' || c == '#') {
                u_.host_ = uri::range{b, k};
                return c == ':' ? portFrom(k + 1) : afterHost(k);
            }
            j = k;
        }
    }

    bool hostAfterUserInfo(size_t h)
    {
        if (h == n_ || t_[h] == ':')
            return false;
        if (t_[h] == '[')
            return bracketedHost(h);
        size_t i = h;
        while (i < n_ && t_[i] != ':' && t_[i] != '/' && t_[i] != '?' && t_[i] != '#')
            ++i;
        u_.host_ = uri::range{h, i};
        if (i < n_ && t_[i] == ':')
            return portFrom(i + 1);
        return afterHost(i);
    }

    bool portFrom(size_t p)
    {
        size_t j = p;
        while (j < n_ && isDigit(t_[j]))
            ++j;
        if (j < n_ && t_[j] != '/' && t_[j] != '?' && t_[j] != '#')
            return false;
        u_.port_ = uri::range{p, j};
        if (!portValueOk(std::string_view(t_).substr(p, j - p)))
            return false;
        return afterHost(j);
    }

    bool pathFrom(size_t s)
    {
        size_t j = s;
        while (j < n_) {
            const char c = t_[j];
            if (c == '?' || c == '#') {
                u_.path_ = uri::range{s, j};
                return c == '?' ? queryFrom(j + 1) : fragmentFrom(j + 1);
            }
            const size_t step = c == '/' ? 1 : pathChar(j);
            if (step == 0)
                return false;
            j += step;
        }
        u_.path_ = uri::range{s, n_};
        return true;
    }

    bool queryFrom(size_t q)
    {
        size_t j = q;
        while (j < n_) {
            const char c = t_[j];
            if (c == '#') {
                u_.query_ = uri::range{q, j};
                return fragmentFrom(j + 1);
            }
            const size_t step = c == '/' || c == '?' ? 1 : pathChar(j);
            if (step == 0)
                return false;
            j += step;
        }
        u_.query_ = uri::range{q, n_};
        return true;
    }

    bool fragmentFrom(size_t f)
    {
        size_t j = f;
        while (j < n_) {
            const char c = t_[j];
            const size_t step = c == '/' || c == '?' ? 1 : pathChar(j);
            if (step == 0)
                return false;
            j += step;
        }
        u_.fragment_ = uri::range{f, n_};
        return true;
    }

    uri& u_;
    const std::string& t_;
    const size_t n_;
};

uri::uri(std::string_view text)
{
    static const char kBlanks[] = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return;
    text_ = std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
    UriParser parser(*this);
    if (!parser.parse())
        throw uri_syntax_error();
}

uri::query_cursor uri::query_begin() const
{
    if (!query_ || query_->first == query_->last)
        return query_cursor();
    return query_cursor(query());
}

uri::query_cursor::query_cursor(std::string_view query) : active_(true), remaining_(query)
{
    takePair();
}

void uri::query_cursor::takePair()
{
    const std::string_view segment = remaining_.substr(0, remaining_.find_first_of("&;"));
    const size_t eq = segment.find('=');
    key_ = segment.substr(0, eq);
    value_ = eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
}

uri::query_cursor& uri::query_cursor::operator++()
{
    if (!active_)
        return *this;
    const size_t sep = remaining_.find_first_of("&;");
    remaining_ = sep == std::string_view::npos ? std::string_view() : remaining_.substr(sep + 1);
    if (remaining_.empty()) {
        *this = query_cursor();
        return *this;
    }
    takePair();
    return *this;
}

}  // namespace network
