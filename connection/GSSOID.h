// GSS object identifiers as values, their library-side records and sets, and
// the exceptions of the GSS layer.
#pragma once

#include "connection/GSSLibrary.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace GSS {

class OID {
public:
    OID() = default;
    // isDer false: dotted text; true: DER content bytes (no tag or length).
    OID(const std::string& text, bool isDer);

    static OID fromDotted(const std::string& text);
    static OID fromDer(const std::string& bytes);

    const std::vector<uint64_t>& arcs() const { return arcs_; }
    const std::string& dotted() const { return dotted_; }
    const std::string& der() const { return der_; }
    bool empty() const { return der_.empty() && arcs_.empty(); }
    // Well formed: at least two arcs, and DER ending in a complete group.
    bool valid() const { return valid_; }

    friend bool operator==(const OID& a, const OID& b) { return a.der_ == b.der_ && a.dotted_ == b.dotted_; }

private:
    std::vector<uint64_t> arcs_;
    std::string dotted_;
    std::string der_;
    bool valid_ = false;
};

const OID& hostBasedServiceOID();
const OID& spnegoOID();

class SafeOID {
public:
    explicit SafeOID(const OID& value);
    explicit SafeOID(const gss_OID_desc_struct* record);
    SafeOID(const SafeOID&) = delete;
    SafeOID& operator=(const SafeOID&) = delete;

    // The record, or null (the library's absent OID) when it is empty.
    gss_OID get();
    const OID& value() const { return value_; }

private:
    gss_OID_desc_struct desc_{0, nullptr};
    OID value_;
    std::string bytes_;
};

class GSSException : public std::exception {
public:
    GSSException(OM_uint32 major, OM_uint32 minor, const std::string& message)
        : major_(major), minor_(minor), message_(message)
    {
    }
    OM_uint32 major() const { return major_; }
    OM_uint32 minor() const { return minor_; }
    const std::string& message() const { return message_; }
    virtual std::string majorCodeName() const;
    virtual std::string majorStatusText() const = 0;

protected:
    OM_uint32 major_;
    OM_uint32 minor_;
    std::string message_;
};

class NativeGSSException : public GSSException {
public:
    NativeGSSException(OM_uint32 major, OM_uint32 minor, const std::string& text);
    // Uses the given library table for the status texts (tests).
    NativeGSSException(const GSSLibrary& library, OM_uint32 major, OM_uint32 minor, const std::string& text);
    std::string majorStatusText() const override { return majorText_; }

private:
    void getStrings(const GSSLibrary& library);
    std::string majorText_;
};

// A failed-entry exception: GSS_S_UNAVAILABLE, minor 0, "<entry> missing".
[[noreturn]] void throwMissing(const char* entry);

}  // namespace GSS

class SafeOIDSet {
public:
    // Adopts a set the library returned (may be null); releases it when done.
    explicit SafeOIDSet(GSS::gss_OID_set adopted);
    // Builds a library set of the values (none when values is empty or a call fails).
    explicit SafeOIDSet(const std::vector<GSS::OID>& values);
    ~SafeOIDSet();
    SafeOIDSet(const SafeOIDSet&) = delete;
    SafeOIDSet& operator=(const SafeOIDSet&) = delete;

    GSS::gss_OID_set handle() const { return handle_; }
    const std::vector<GSS::OID>& values() const { return values_; }

private:
    GSS::gss_OID_set handle_ = nullptr;
    std::vector<GSS::OID> values_;
    std::vector<std::shared_ptr<GSS::SafeOID>> holders_;
};
