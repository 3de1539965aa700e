// The GSS-API library, opened at run time: the RFC 2744 types as this
// program declares them, one looked-up entry point per DLLFunction, and the
// process-wide table GSSLibrary. Nothing links a GSS-API library at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace GSS {

using OM_uint32 = uint32_t;

struct gss_buffer_desc_struct {
    size_t length;
    void* value;
};
struct gss_OID_desc_struct {
    OM_uint32 length;
    void* elements;
};
struct gss_OID_set_desc_struct {
    size_t count;
    gss_OID_desc_struct* elements;
};
// Declared for the signatures only: every call passes no channel bindings.
struct gss_channel_bindings_struct {
    OM_uint32 initiator_addrtype;
    gss_buffer_desc_struct initiator_address;
    OM_uint32 acceptor_addrtype;
    gss_buffer_desc_struct acceptor_address;
    gss_buffer_desc_struct application_data;
};

using gss_buffer_t = gss_buffer_desc_struct*;
using gss_OID = gss_OID_desc_struct*;
using gss_OID_set = gss_OID_set_desc_struct*;
using gss_channel_bindings_t = gss_channel_bindings_struct*;
using gss_name_t = struct gss_name_struct*;
using gss_cred_id_t = struct gss_cred_id_struct*;
using gss_ctx_id_t = struct gss_ctx_id_struct*;
using gss_cred_usage_t = int;
using gss_qop_t = OM_uint32;

constexpr OM_uint32 GSS_S_COMPLETE = 0;
constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1;
constexpr OM_uint32 GSS_S_BAD_NAME = 0x00020000u;
constexpr OM_uint32 GSS_S_DEFECTIVE_CREDENTIAL = 0x000a0000u;
constexpr OM_uint32 GSS_S_UNAVAILABLE = 0x00100000u;
constexpr OM_uint32 kErrorMask = 0xffff0000u;
inline bool isError(OM_uint32 major) { return (major & kErrorMask) != 0; }

}  // namespace GSS

class DLLFunctionBase {
public:
    DLLFunctionBase() = default;
    virtual ~DLLFunctionBase();
    DLLFunctionBase(const DLLFunctionBase&) = delete;
    DLLFunctionBase& operator=(const DLLFunctionBase&) = delete;

    void bind(void* libraryHandle, const char* name);
    void release();
    bool present() const { return symbol != nullptr; }

protected:
    void* symbol = nullptr;
    void* library = nullptr;
    bool ownsLibrary = false;
};

template <typename Fn>
class DLLFunction : public DLLFunctionBase {
public:
    // Callers check present() first.
    Fn get() const { return reinterpret_cast<Fn>(symbol); }
};

namespace gssfn {
using namespace GSS;
using import_name = OM_uint32 (*)(OM_uint32*, gss_buffer_t, gss_OID, gss_name_t*);
using acquire_cred = OM_uint32 (*)(OM_uint32*, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t, gss_cred_id_t*,
                                   gss_OID_set*, OM_uint32*);
using indicate_mechs = OM_uint32 (*)(OM_uint32*, gss_OID_set*);
using display_name = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_buffer_t, gss_OID*);
using compare_name = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_name_t, int*);
using release_name = OM_uint32 (*)(OM_uint32*, gss_name_t*);
using canonicalize_name = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_OID, gss_name_t*);
using export_name = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_buffer_t);
using duplicate_name = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_name_t*);
using inquire_names_for_mech = OM_uint32 (*)(OM_uint32*, gss_OID, gss_OID_set*);
using inquire_mechs_for_name = OM_uint32 (*)(OM_uint32*, gss_name_t, gss_OID_set*);
using add_cred = OM_uint32 (*)(OM_uint32*, gss_cred_id_t, gss_name_t, gss_OID, gss_cred_usage_t, OM_uint32, OM_uint32,
                               gss_cred_id_t*, gss_OID_set*, OM_uint32*, OM_uint32*);
using inquire_cred = OM_uint32 (*)(OM_uint32*, gss_cred_id_t, gss_name_t*, OM_uint32*, gss_cred_usage_t*, gss_OID_set*);
using inquire_cred_by_mech = OM_uint32 (*)(OM_uint32*, gss_cred_id_t, gss_OID, gss_name_t*, OM_uint32*, OM_uint32*,
                                           gss_cred_usage_t*);
using release_cred = OM_uint32 (*)(OM_uint32*, gss_cred_id_t*);
using init_sec_context = OM_uint32 (*)(OM_uint32*, gss_cred_id_t, gss_ctx_id_t*, gss_name_t, gss_OID, OM_uint32,
                                       OM_uint32, gss_channel_bindings_t, gss_buffer_t, gss_OID*, gss_buffer_t,
                                       OM_uint32*, OM_uint32*);
using accept_sec_context = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t*, gss_cred_id_t, gss_buffer_t,
                                         gss_channel_bindings_t, gss_name_t*, gss_OID*, gss_buffer_t, OM_uint32*,
                                         OM_uint32*, gss_cred_id_t*);
using delete_sec_context = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
using context_time = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, OM_uint32*);
using inquire_context = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, gss_name_t*, gss_name_t*, OM_uint32*, gss_OID*,
                                      OM_uint32*, int*, int*);
using wrap_size_limit = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, int, gss_qop_t, OM_uint32, OM_uint32*);
using import_sec_context = OM_uint32 (*)(OM_uint32*, gss_buffer_t, gss_ctx_id_t*);
using export_sec_context = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
using get_mic = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, gss_qop_t, gss_buffer_t, gss_buffer_t);
using verify_mic = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, gss_qop_t*);
using wrap = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int*, gss_buffer_t);
using unwrap = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int*, gss_qop_t*);
using display_status = OM_uint32 (*)(OM_uint32*, OM_uint32, int, gss_OID, OM_uint32*, gss_buffer_t);
using test_oid_set_member = OM_uint32 (*)(OM_uint32*, gss_OID, gss_OID_set, int*);
using create_empty_oid_set = OM_uint32 (*)(OM_uint32*, gss_OID_set*);
using add_oid_set_member = OM_uint32 (*)(OM_uint32*, gss_OID, gss_OID_set*);
using release_oid_set = OM_uint32 (*)(OM_uint32*, gss_OID_set*);
using release_buffer = OM_uint32 (*)(OM_uint32*, gss_buffer_t);
}  // namespace gssfn

class GSSLibrary {
public:
    // The process-wide table, loaded on the first call.
    static GSSLibrary& instance();

    // The names tried, in order: ZORVAN_GSSAPI_LIB when it may be used (see
    // the .cpp), then the list of usual library names.
    static std::vector<std::string> defaultCandidates();
    // envValue null when unset; privileged when the process runs as root or
    // set-id. A value is used only unprivileged and as an absolute path.
    static std::vector<std::string> candidatesFor(const char* envValue, bool privileged);

    // Loads the first acceptable candidate (tests give their own list).
    explicit GSSLibrary(const std::vector<std::string>& candidates);
    ~GSSLibrary();
    GSSLibrary(const GSSLibrary&) = delete;
    GSSLibrary& operator=(const GSSLibrary&) = delete;

    bool requiredPresent() const;
    bool loaded() const { return handle_ != nullptr; }
    // The candidate that was accepted, empty when none.
    const std::string& loadedName() const { return loadedName_; }
    int openAttempts() const { return openAttempts_; }

    DLLFunction<gssfn::import_name> gss_import_name;
    DLLFunction<gssfn::acquire_cred> gss_acquire_cred;
    DLLFunction<gssfn::indicate_mechs> gss_indicate_mechs;
    DLLFunction<gssfn::display_name> gss_display_name;
    DLLFunction<gssfn::compare_name> gss_compare_name;
    DLLFunction<gssfn::release_name> gss_release_name;
    DLLFunction<gssfn::canonicalize_name> gss_canonicalize_name;
    DLLFunction<gssfn::export_name> gss_export_name;
    DLLFunction<gssfn::duplicate_name> gss_duplicate_name;
    DLLFunction<gssfn::inquire_names_for_mech> gss_inquire_names_for_mech;
    DLLFunction<gssfn::inquire_mechs_for_name> gss_inquire_mechs_for_name;
    DLLFunction<gssfn::add_cred> gss_add_cred;
    DLLFunction<gssfn::inquire_cred> gss_inquire_cred;
    DLLFunction<gssfn::inquire_cred_by_mech> gss_inquire_cred_by_mech;
    DLLFunction<gssfn::release_cred> gss_release_cred;
    DLLFunction<gssfn::init_sec_context> gss_init_sec_context;
    DLLFunction<gssfn::accept_sec_context> gss_accept_sec_context;
    DLLFunction<gssfn::delete_sec_context> gss_delete_sec_context;
    DLLFunction<gssfn::context_time> gss_context_time;
    DLLFunction<gssfn::inquire_context> gss_inquire_context;
    DLLFunction<gssfn::wrap_size_limit> gss_wrap_size_limit;
    DLLFunction<gssfn::import_sec_context> gss_import_sec_context;
    DLLFunction<gssfn::export_sec_context> gss_export_sec_context;
    DLLFunction<gssfn::get_mic> gss_get_mic;
    DLLFunction<gssfn::verify_mic> gss_verify_mic;
    DLLFunction<gssfn::wrap> gss_wrap;
    DLLFunction<gssfn::unwrap> gss_unwrap;
    DLLFunction<gssfn::display_status> gss_display_status;
    DLLFunction<gssfn::test_oid_set_member> gss_test_oid_set_member;
    DLLFunction<gssfn::create_empty_oid_set> gss_create_empty_oid_set;
    DLLFunction<gssfn::add_oid_set_member> gss_add_oid_set_member;
    DLLFunction<gssfn::release_oid_set> gss_release_oid_set;
    DLLFunction<gssfn::release_buffer> gss_release_buffer;

private:
    struct Entry {
        DLLFunctionBase* function;
        const char* name;
        bool required;
    };
    // The 33 entries in table order.
    std::vector<Entry> entries();

    void* handle_ = nullptr;
    std::string loadedName_;
    int openAttempts_ = 0;
};
