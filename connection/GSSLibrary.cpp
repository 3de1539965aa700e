#include "connection/GSSLibrary.h"

#include <cstdlib>
#include <memory>

#include <dlfcn.h>
#include <unistd.h>

DLLFunctionBase::~DLLFunctionBase() { release(); }

void DLLFunctionBase::bind(void* libraryHandle, const char* name)
{
    release();
    library = libraryHandle;
    if (libraryHandle != nullptr)
        symbol = ::dlsym(libraryHandle, name);
}

void DLLFunctionBase::release()
{
    if (ownsLibrary && library != nullptr)
        ::dlclose(library);
    library = nullptr;
    ownsLibrary = false;
}

namespace {

const char* const kLibraryNames[] = {"libgssapi_krb5.so.2", "libgssapi.so.4",    "libgssapi.so.1",
                                     "libgss.so",           "libgssapi_krb5.so", "libgssapi.so"};

}  // namespace

std::vector<std::string> GSSLibrary::candidatesFor(const char* envValue, bool privileged)
{
    std::vector<std::string> names;
    // A library named by the environment runs with the process's rights: a
    // privileged process never takes it, and a relative name would be
    // searched for by the loader, so only an absolute path counts.
    if (envValue != nullptr && !privileged && envValue[0] == '/')
        names.emplace_back(envValue);
    for (const char* n : kLibraryNames)
        names.emplace_back(n);
    return names;
}

std::vector<std::string> GSSLibrary::defaultCandidates()
{
    const bool privileged = ::geteuid() == 0 || ::getuid() != ::geteuid() || ::getgid() != ::getegid();
    return candidatesFor(::secure_getenv("ZORVAN_GSSAPI_LIB"), privileged);
}

GSSLibrary& GSSLibrary::instance()
{
    // Built once, on first use, and kept until exit (the function-local
    // static is destroyed at exit and its construction is thread-safe).
    static GSSLibrary library(defaultCandidates());
    return library;
}

std::vector<GSSLibrary::Entry> GSSLibrary::entries()
{
    return {
        {&gss_import_name, "gss_import_name", true},
        {&gss_acquire_cred, "gss_acquire_cred", true},
        {&gss_indicate_mechs, "gss_indicate_mechs", true},
        {&gss_display_name, "gss_display_name", true},
        {&gss_compare_name, "gss_compare_name", true},
        {&gss_release_name, "gss_release_name", true},
        {&gss_canonicalize_name, "gss_canonicalize_name", true},
        {&gss_export_name, "gss_export_name", true},
        {&gss_duplicate_name, "gss_duplicate_name", true},
        {&gss_inquire_names_for_mech, "gss_inquire_names_for_mech", false},
        {&gss_inquire_mechs_for_name, "gss_inquire_mechs_for_name", false},
        {&gss_add_cred, "gss_add_cred", true},
        {&gss_inquire_cred, "gss_inquire_cred", true},
        {&gss_inquire_cred_by_mech, "gss_inquire_cred_by_mech", true},
        {&gss_release_cred, "gss_release_cred", true},
        {&gss_init_sec_context, "gss_init_sec_context", true},
        {&gss_accept_sec_context, "gss_accept_sec_context", true},
        {&gss_delete_sec_context, "gss_delete_sec_context", true},
        {&gss_context_time, "gss_context_time", true},
        {&gss_inquire_context, "gss_inquire_context", true},
        {&gss_wrap_size_limit, "gss_wrap_size_limit", true},
        {&gss_import_sec_context, "gss_import_sec_context", false},
        {&gss_export_sec_context, "gss_export_sec_context", true},
        {&gss_get_mic, "gss_get_mic", true},
        {&gss_verify_mic, "gss_verify_mic", true},
        {&gss_wrap, "gss_wrap", true},
        {&gss_unwrap, "gss_unwrap", true},
        {&gss_display_status, "gss_display_status", true},
        {&gss_test_oid_set_member, "gss_test_oid_set_member", true},
        {&gss_create_empty_oid_set, "gss_create_empty_oid_set", true},
        {&gss_add_oid_set_member, "gss_add_oid_set_member", true},
        {&gss_release_oid_set, "gss_release_oid_set", true},
        {&gss_release_buffer, "gss_release_buffer", true},
    };
}

GSSLibrary::GSSLibrary(const std::vector<std::string>& candidates)
{
    for (const std::string& name : candidates) {
        ++openAttempts_;
        void* h = ::dlopen(name.c_str(), RTLD_NOW);
        if (h == nullptr)
            continue;
        // A library exporting both of these is a kernel-helper build that
        // cannot serve as a client GSS-API.
        if (::dlsym(h, "internal_krb5_gss_initialize") != nullptr && ::dlsym(h, "gssd_pname_to_oid") != nullptr) {
            ::dlclose(h);
            continue;
        }
        handle_ = h;
        loadedName_ = name;
        break;
    }
    if (handle_ == nullptr)
        return;
    for (const Entry& e : entries())
        e.function->bind(handle_, e.name);
}

GSSLibrary::~GSSLibrary()
{
    if (handle_ != nullptr)
        ::dlclose(handle_);
    handle_ = nullptr;
}

bool GSSLibrary::requiredPresent() const
{
    for (const Entry& e : const_cast<GSSLibrary*>(this)->entries())
        if (e.required && !e.function->present())
            return false;
    return true;
}
