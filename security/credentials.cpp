#include "security/credentials.h"

#include "logging/blog.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

bool readText(const char*& cursor, const char* end, std::string& out)
{
    if (!cursor || cursor > end || end - cursor < 4)
        return false;
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i)
        n = n << 8 | static_cast<unsigned char>(cursor[i]);
    if (static_cast<size_t>(end - cursor - 4) < n)
        return false;
    out.assign(cursor + 4, n);
    cursor += 4 + static_cast<size_t>(n);
    return true;
}

void putLength(SecureByteVector& out, size_t n)
{
    if (n > UINT32_MAX)
        throw std::length_error("item too long for its serial form");
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

void writeText(SecureByteVector& out, const std::string& text)
{
    putLength(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void appendTo(SecureField& out, const SecureByteVector& bytes)
{
    out.append(bytes.data(), bytes.size());
}

// Reads a signed 64-bit number the way a stream extraction does.
int64_t parseNumber(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t v = 0;
    bool any = false, overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        unsigned d = static_cast<unsigned>(text[i] - '0');
        if (v > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            v = v * 10 + d;
    }
    if (!any)
        return 0;
    if (negative) {
        if (overflow || v > static_cast<uint64_t>(INT64_MAX) + 1)
            return INT64_MIN;
        return v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    }
    if (overflow || v > static_cast<uint64_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(v);
}

} // namespace

const std::map<uint32_t, ICredential::Creator>& ICredential::factories()
{
    static const std::map<uint32_t, Creator> table = {
        {1, [] { return std::make_shared<UsernamePasswordCredential>(); }},
        {2, [] { return std::make_shared<WinntCredential>(); }},
        {6, [] { return std::make_shared<PasswordCredential>(); }},
        {7, [] { return std::make_shared<PredefinedCredential>(); }},
        {8, [] { return std::make_shared<SSHPrivateKeyCredential>(); }},
        {9, [] { return std::make_shared<OpaqueTokenCredential>(); }},
        {10, [] { return std::make_shared<X509ClientAuthCredential>(); }},
    };
    return table;
}

std::shared_ptr<ICredential> ICredential::Deserialize(const SecureField& serial)
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG2);
    if (serial.size() <= 4)
        return nullptr;
    SecureField::UnprotectGuard guard(serial);
    const char* begin = serial.data();
    const char* end = begin + serial.size();
    uint32_t type = 0;
    for (int i = 3; i >= 0; --i)
        type = type << 8 | static_cast<unsigned char>(begin[i]);
    auto it = factories().find(type);
    if (it == factories().end()) {
        BLOG_PRINTF(BC_UTIL_SECURITY_CRED, BL_FATAL, "Unsupported credential type: %u\n", type);
        return nullptr;
    }
    std::shared_ptr<ICredential> c = it->second();
    const char* cursor = begin + 4;
    if (!c->deserialize(cursor, end))
        return nullptr;
    return c;
}

bool ICredential::Serialize(const ICredential& credential, SecureField& out)
{
    uint32_t type = credential.GetType();
    unsigned char id[4] = {static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
                           static_cast<unsigned char>(type >> 16), static_cast<unsigned char>(type >> 24)};
    SecureField body;
    if (!credential.serialize(body))
        return false;
    out.append(id, 4);
    SecureField::UnprotectGuard guard(body);
    out.append(body.data(), body.size());
    return true;
}

bool SingleFieldCredential::deserialize(const char*& cursor, const char* end)
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG2);
    if (!cursor)
        return false;
    return secret_.deserialize(cursor, end);
}

bool SingleFieldCredential::serialize(SecureField& out) const
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG2);
    SecureByteVector bytes;
    if (!secret_.serialize(bytes))
        return false;
    appendTo(out, bytes);
    return true;
}

bool PredefinedCredential::deserialize(const char*& cursor, const char* end)
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG2);
    if (!cursor || cursor > end)
        return false;
    return readText(cursor, end, name_);
}

bool PredefinedCredential::serialize(SecureField& out) const
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG2);
    SecureByteVector bytes;
    writeText(bytes, name_);
    appendTo(out, bytes);
    return true;
}

bool IDAndSecureFieldCredential::deserialize(const char*& cursor, const char* end)
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG2);
    if (!cursor)
        return false;
    return readText(cursor, end, id_) && secret_.deserialize(cursor, end);
}

bool IDAndSecureFieldCredential::serialize(SecureField& out) const
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG2);
    SecureByteVector bytes;
    writeText(bytes, id_);
    if (!secret_.serialize(bytes))
        return false;
    appendTo(out, bytes);
    return true;
}

std::string WinntCredential::domainPart() const
{
    size_t slash = id_.find('\\');
    return slash == std::string::npos ? domain_ : id_.substr(0, slash);
}

std::string WinntCredential::userPart() const
{
    size_t slash = id_.find('\\');
    return slash == std::string::npos ? id_ : id_.substr(slash + 1);
}

std::string WinntCredential::PrintableName() const
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG2);
    std::string domain = domainPart();
    return domain.empty() ? userPart() : domain + "\\" + userPart();
}

bool WinntCredential::deserialize(const char*& cursor, const char* end)
{
    return IDAndSecureFieldCredential::deserialize(cursor, end) && readText(cursor, end, domain_);
}

bool WinntCredential::serialize(SecureField& out) const
{
    if (!IDAndSecureFieldCredential::serialize(out))
        return false;
    SecureByteVector bytes;
    writeText(bytes, domain_);
    appendTo(out, bytes);
    return true;
}

bool PrivateKeyCredential::deserialize(const char*& cursor, const char* end)
{
    if (!IDAndSecureFieldCredential::deserialize(cursor, end) || !second_.deserialize(cursor, end))
        return false;
    if (cursor == end)
        return true;
    if (!readText(cursor, end, text_))
        return false;
    if (cursor == end)
        return true;
    std::string number;
    if (readText(cursor, end, number))
        number_ = parseNumber(number);
    return true;
}

bool PrivateKeyCredential::serialize(SecureField& out) const
{
    try {
        if (!IDAndSecureFieldCredential::serialize(out))
            return false;
        SecureByteVector bytes;
        if (!second_.serialize(bytes))
            return false;
        appendTo(out, bytes);
        bytes.clear();
        if (!text_.empty() || number_ > 0)
            writeText(bytes, text_);
        if (number_ > 0)
            writeText(bytes, std::to_string(number_));
        appendTo(out, bytes);
        return true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Exception caught serializing PrivateKeyCredential: %s\n", e.what());
    } catch (...) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Unhandled Exception caught serializing PrivateKeyCredential\n");
    }
    return false;
}
