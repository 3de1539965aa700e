#include "connection/GSSOID.h"

#include "logging/blog.h"

#include <cctype>
#include <limits>

namespace GSS {

OID::OID(const std::string& text, bool isDer) { *this = isDer ? fromDer(text) : fromDotted(text); }

OID OID::fromDotted(const std::string& text)
{
    OID o;
    if (text.empty())
        return o;
    o.dotted_ = text;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t dot = text.find('.', pos);
        if (dot == std::string::npos)
            dot = text.size();
        // Read as a stream extraction reads: blanks skipped, digits up to the
        // first other character, none at all gives 0.
        size_t i = pos;
        while (i < dot && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        uint64_t v = 0;
        bool overflow = false;
        for (; i < dot && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            const uint64_t digit = uint64_t(text[i] - '0');
            if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10)
                overflow = true;
            else
                v = v * 10 + digit;
        }
        o.arcs_.push_back(overflow ? std::numeric_limits<uint64_t>::max() : v);
        pos = dot + 1;
    }
    o.valid_ = o.arcs_.size() >= 2;
    if (o.arcs_.size() >= 2) {
        const uint64_t first = 40 * o.arcs_[0] + o.arcs_[1];
        if (o.arcs_[0] > 2 || first >= 128)
            o.valid_ = false;
        o.der_.push_back(static_cast<char>(first & 0xff));
        for (size_t k = 2; k < o.arcs_.size(); ++k) {
            const uint64_t a = o.arcs_[k];
            if (a > 0x0fffffffu) {
                o.valid_ = false;
                continue;
            }
            char groups[4];
            int n = 0;
            uint64_t rest = a;
            do {
                groups[n++] = static_cast<char>(rest & 0x7f);
                rest >>= 7;
            } while (rest != 0);
            for (int g = n - 1; g >= 0; --g)
                o.der_.push_back(static_cast<char>(groups[g] | (g > 0 ? 0x80 : 0)));
        }
    }
    return o;
}

OID OID::fromDer(const std::string& bytes)
{
    OID o;
    if (bytes.empty())
        return o;
    o.der_ = bytes;
    const unsigned b = static_cast<unsigned char>(bytes[0]);
    o.arcs_.push_back(b / 40);
    o.arcs_.push_back(b % 40);
    o.valid_ = true;
    uint64_t value = 0;
    bool open = false;
    for (size_t i = 1; i < bytes.size(); ++i) {
        const unsigned c = static_cast<unsigned char>(bytes[i]);
        if (value > (std::numeric_limits<uint64_t>::max() >> 7))
            o.valid_ = false;
        value = (value << 7) | (c & 0x7f);
        open = true;
        if ((c & 0x80) == 0) {
            o.arcs_.push_back(value);
            value = 0;
            open = false;
        }
    }
    if (open)
        o.valid_ = false;
    for (size_t k = 0; k < o.arcs_.size(); ++k) {
        if (k > 0)
            o.dotted_ += '.';
        o.dotted_ += std::to_string(o.arcs_[k]);
    }
    return o;
}

const OID& hostBasedServiceOID()
{
    static const OID oid("1.2.840.113554.1.2.1.4", false);
    return oid;
}

const OID& spnegoOID()
{
    static const OID oid("1.3.6.1.5.5.2", false);
    return oid;
}

SafeOID::SafeOID(const OID& value) : value_(value), bytes_(value.der())
{
    if (!bytes_.empty())
        desc_ = {static_cast<OM_uint32>(bytes_.size()), bytes_.data()};
}

SafeOID::SafeOID(const gss_OID_desc_struct* record)
{
    if (record != nullptr && record->length != 0 && record->elements != nullptr)
        bytes_.assign(static_cast<const char*>(record->elements), record->length);
    value_ = OID(bytes_, true);
    if (!bytes_.empty())
        desc_ = {static_cast<OM_uint32>(bytes_.size()), bytes_.data()};
}

gss_OID SafeOID::get() { return desc_.length == 0 ? nullptr : &desc_; }

std::string GSSException::majorCodeName() const
{
    static const char* const kNames[] = {"BAD_BINDINGS",   "BAD_MECH",       "BAD_NAME",
                                         "BAD_NAMETYPE",   "BAD_STATUS",     "BAD_MIC",
                                         "CONTEXT_EXPIRED", "CREDENTIALS_EXPIRED", "DEFECTIVE_CREDENTIAL",
                                         "DEFECTIVE_TOKEN", "FAILURE",        "NO_CONTEXT",
                                         "NO_CRED",        "BAD_QOP",        "UNAUTHORIZED",
                                         "UNAVAILABLE",    "DUPLICATE_ELEMENT", "NAME_NOT_MN",
                                         "DUPLICATE_TOKEN", "OLD_TOKEN",     "UNSEQ_TOKEN",
                                         "GAP_TOKEN"};
    if (major_ >= 1 && major_ <= 22)
        return kNames[major_ - 1];
    return std::to_string(major_);
}

NativeGSSException::NativeGSSException(OM_uint32 major, OM_uint32 minor, const std::string& text)
    : GSSException(major, minor, text)
{
    getStrings(GSSLibrary::instance());
}

NativeGSSException::NativeGSSException(const GSSLibrary& library, OM_uint32 major, OM_uint32 minor,
                                       const std::string& text)
    : GSSException(major, minor, text)
{
    getStrings(library);
}

void NativeGSSException::getStrings(const GSSLibrary& library)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!library.gss_display_status.present() || !library.gss_release_buffer.present()) {
        majorText_ = "gss_display_status unavailable";
        return;
    }
    auto collect = [&](OM_uint32 status, int type) {
        std::string text;
        OM_uint32 context = 0;
        // A library that never ends its list stops here.
        for (int round = 0; round < 64; ++round) {
            OM_uint32 minor = 0;
            gss_buffer_desc_struct buffer{0, nullptr};
            library.gss_display_status.get()(&minor, status, type, nullptr, &context, &buffer);
            if (buffer.length != 0 && buffer.value != nullptr)
                text.append(static_cast<const char*>(buffer.value), buffer.length).append("\n");
            OM_uint32 ignored = 0;
            library.gss_release_buffer.get()(&ignored, &buffer);
            if (context == 0)
                break;
        }
        return text;
    };
    majorText_ = collect(major_, 1);
    message_ = message_ + "\n" + collect(minor_, 2);
}

void throwMissing(const char* entry) { throw NativeGSSException(GSS_S_UNAVAILABLE, 0, std::string(entry) + " missing"); }

}  // namespace GSS

SafeOIDSet::SafeOIDSet(GSS::gss_OID_set adopted) : handle_(adopted)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (adopted == nullptr || adopted->elements == nullptr)
        return;
    for (size_t i = 0; i < adopted->count; ++i) {
        auto holder = std::make_shared<GSS::SafeOID>(&adopted->elements[i]);
        values_.push_back(holder->value());
        holders_.push_back(std::move(holder));
    }
}

SafeOIDSet::SafeOIDSet(const std::vector<GSS::OID>& values)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    const GSSLibrary& lib = GSSLibrary::instance();
    if (!lib.gss_create_empty_oid_set.present() || !lib.gss_add_oid_set_member.present())
        return;
    GSS::OM_uint32 minor = 0;
    if (GSS::isError(lib.gss_create_empty_oid_set.get()(&minor, &handle_))) {
        handle_ = nullptr;
        return;
    }
    values_ = values;
    for (const GSS::OID& v : values) {
        auto holder = std::make_shared<GSS::SafeOID>(v);
        holders_.push_back(holder);
        if (GSS::isError(lib.gss_add_oid_set_member.get()(&minor, holder->get(), &handle_))) {
            values_.clear();
            holders_.clear();
            if (lib.gss_release_oid_set.present() && handle_ != nullptr)
                lib.gss_release_oid_set.get()(&minor, &handle_);
            handle_ = nullptr;
            return;
        }
    }
}

SafeOIDSet::~SafeOIDSet()
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    const GSSLibrary& lib = GSSLibrary::instance();
    if (handle_ != nullptr && lib.gss_release_oid_set.present()) {
        GSS::OM_uint32 minor = 0;
        lib.gss_release_oid_set.get()(&minor, &handle_);
    }
    holders_.clear();
    values_.clear();
}
