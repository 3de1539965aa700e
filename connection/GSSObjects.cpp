#include "connection/GSSObjects.h"

#include "logging/blog.h"

namespace GSS {

namespace {

const GSSLibrary& lib() { return GSSLibrary::instance(); }

int usageValue(int usage) { return usage == 1 || usage == 2 ? usage : 0; }

[[noreturn]] void fail(OM_uint32 major, OM_uint32 minor, const char* text)
{
    throw NativeGSSException(major, minor, text);
}

std::shared_ptr<NativeGSSName> asName(const NamePtr& p) { return std::dynamic_pointer_cast<NativeGSSName>(p); }
std::shared_ptr<NativeGSSCredential> asCredential(const CredentialPtr& p)
{
    return std::dynamic_pointer_cast<NativeGSSCredential>(p);
}

// Copies a library buffer and gives it back to the library.
std::string takeBuffer(gss_buffer_desc_struct& buffer)
{
    std::string out;
    if (buffer.length != 0 && buffer.value != nullptr)
        out.assign(static_cast<const char*>(buffer.value), buffer.length);
    OM_uint32 minor = 0;
    lib().gss_release_buffer.get()(&minor, &buffer);
    return out;
}

gss_buffer_desc_struct inputBuffer(const std::string& bytes)
{
    return {bytes.size(), bytes.empty() ? nullptr : const_cast<char*>(bytes.data())};
}

}  // namespace

// ---- names

NativeGSSName::NativeGSSName(gss_name_t adopted)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    try {
        Load(adopted);
    } catch (...) {
        // The handle was handed to us: give it back before leaving.
        handle_ = adopted;
        Cleanup();
        throw;
    }
}

NativeGSSName::~NativeGSSName() { Cleanup(); }

void NativeGSSName::Import(const std::string& text, const OID& nameType)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_import_name.present())
        throwMissing("gss_import_name");
    SafeOID type(nameType);
    gss_buffer_desc_struct in = inputBuffer(text);
    OM_uint32 minor = 0;
    gss_name_t name = nullptr;
    const OM_uint32 major = lib().gss_import_name.get()(&minor, &in, type.get(), &name);
    if (isError(major))
        fail(major, minor, "gss_import_name printable no-mech");
    try {
        Load(name);
    } catch (...) {
        handle_ = name;
        Cleanup();
        throw;
    }
}

void NativeGSSName::Load(gss_name_t name)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    const GSSLibrary& l = lib();
    if (!l.gss_inquire_mechs_for_name.present())
        throwMissing("gss_inquire_mechs_for_name");
    if (!l.gss_display_name.present())
        throwMissing("gss_display_name");
    if (!l.gss_release_oid_set.present())
        throwMissing("gss_release_oid_set");
    if (!l.gss_release_buffer.present())
        throwMissing("gss_release_buffer");
    Cleanup();
    handle_ = name;
    if (name == nullptr)
        return;
    OM_uint32 minor = 0;
    gss_OID_set set = nullptr;
    OM_uint32 major = l.gss_inquire_mechs_for_name.get()(&minor, name, &set);
    if (isError(major)) {
        BLOG_PRINTF(BC_UTIL_GSSAPI, BL_WARNING, "gss_inquire_mechs_for_name failed %d %d\n", int(major), int(minor));
        set = nullptr;
    }
    {
        SafeOIDSet mechs(set);
        mechs_ = mechs.values();
    }
    gss_buffer_desc_struct buffer{0, nullptr};
    gss_OID type = nullptr;
    major = l.gss_display_name.get()(&minor, name, &buffer, &type);
    if (isError(major))
        fail(major, minor, "gss_display_name");
    text_ = takeBuffer(buffer);
    nameType_ = SafeOID(type).value();
}

void NativeGSSName::Cleanup()
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (handle_ != nullptr && lib().gss_release_name.present()) {
        OM_uint32 minor = 0;
        lib().gss_release_name.get()(&minor, &handle_);
    }
    handle_ = nullptr;
}

// ---- credentials

NativeGSSCredential::~NativeGSSCredential()
{
    if (handle_ != nullptr && lib().gss_release_cred.present()) {
        OM_uint32 minor = 0;
        lib().gss_release_cred.get()(&minor, &handle_);
    }
}

void NativeGSSCredential::init(const NamePtr& name, uint32_t lifetime, const std::vector<OID>& mechs, int usage)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    auto native = asName(name);
    if (!native)
        fail(GSS_S_BAD_NAME, 0, "unsupported name type");
    if (!lib().gss_acquire_cred.present())
        throwMissing("gss_acquire_cred");
    SafeOIDSet desired(mechs);
    OM_uint32 minor = 0;
    const OM_uint32 major = lib().gss_acquire_cred.get()(&minor, native->handle(), lifetime,
                                                         mechs.empty() ? nullptr : desired.handle(),
                                                         usageValue(usage), &handle_, nullptr, nullptr);
    if (isError(major)) {
        handle_ = nullptr;
        fail(major, minor, "gss_acquire_cred");
    }
}

NamePtr NativeGSSCredential::getName()
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_inquire_cred.present())
        throwMissing("gss_inquire_cred");
    OM_uint32 minor = 0;
    gss_name_t name = nullptr;
    if (isError(lib().gss_inquire_cred.get()(&minor, handle_, &name, nullptr, nullptr, nullptr)))
        fail(GSS_S_UNAVAILABLE, 0, "gss_inquire_cred");
    return std::make_shared<NativeGSSName>(name);
}

int NativeGSSCredential::getUsage()
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_inquire_cred.present())
        throwMissing("gss_inquire_cred");
    OM_uint32 minor = 0;
    gss_cred_usage_t usage = 0;
    if (isError(lib().gss_inquire_cred.get()(&minor, handle_, nullptr, nullptr, &usage, nullptr)))
        fail(GSS_S_UNAVAILABLE, 0, "gss_inquire_cred");
    return usage == 1 || usage == 2 ? usage : 0;
}

void NativeGSSCredential::add(const NamePtr& name, uint32_t initiatorLifetime, uint32_t acceptorLifetime,
                              const OID& mech, int usage)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    auto native = asName(name);
    if (!native)
        fail(GSS_S_BAD_NAME, 0, "unsupported name type");
    if (!lib().gss_add_cred.present())
        throwMissing("gss_add_cred");
    if (handle_ == nullptr)
        fail(GSS_S_DEFECTIVE_CREDENTIAL, 0, "uninitialized credentials");
    SafeOID m(mech);
    OM_uint32 minor = 0;
    gss_cred_id_t out = nullptr;
    const OM_uint32 major = lib().gss_add_cred.get()(&minor, handle_, native->handle(), m.get(), usageValue(usage),
                                                     initiatorLifetime, acceptorLifetime, &out, nullptr, nullptr,
                                                     nullptr);
    if (isError(major))
        fail(major, minor, "gss_add_cred");
    if (out != handle_ && lib().gss_release_cred.present()) {
        OM_uint32 ignored = 0;
        lib().gss_release_cred.get()(&ignored, &handle_);
    }
    handle_ = out;
}

// ---- contexts

NativeGSSContext::NativeGSSContext(const NamePtr& target, const OID& mech, const CredentialPtr& credential,
                                   int32_t lifetime)
    : credential_(credential), target_(target), requestedMech_(mech), requestedLifetime_(lifetime)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
}

NativeGSSContext::NativeGSSContext(const CredentialPtr& credential) : credential_(credential)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
}

NativeGSSContext::NativeGSSContext(const std::string& exported)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_import_sec_context.present())
        throwMissing("gss_import_sec_context");
    gss_buffer_desc_struct in = inputBuffer(exported);
    OM_uint32 minor = 0;
    const OM_uint32 major = lib().gss_import_sec_context.get()(&minor, &in, &handle_);
    if (isError(major)) {
        handle_ = nullptr;
        fail(major, minor, "gss_import_sec_context");
    }
    started_ = true;
}

NativeGSSContext::~NativeGSSContext()
{
    if (handle_ != nullptr && lib().gss_delete_sec_context.present()) {
        OM_uint32 minor = 0;
        lib().gss_delete_sec_context.get()(&minor, &handle_, nullptr);
    }
}

std::string NativeGSSContext::initSecContext(const std::string& input)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_init_sec_context.present())
        throwMissing("gss_init_sec_context");
    if (!lib().gss_release_buffer.present())
        fail(GSS_S_UNAVAILABLE, 0, "gss_release_buffer");
    auto cred = asCredential(credential_);
    if (!cred)
        fail(GSS_S_DEFECTIVE_CREDENTIAL, 0, "invalid cred");
    auto target = asName(target_);
    if (!target)
        fail(GSS_S_BAD_NAME, 0, "invalid target");
    SafeOID mech(requestedMech_);
    gss_buffer_desc_struct in = inputBuffer(input);
    gss_buffer_desc_struct out{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = lib().gss_init_sec_context.get()(
        &minor, cred->handle(), &handle_, target->handle(), mech.get(), requestFlags_,
        static_cast<OM_uint32>(requestedLifetime_), nullptr, &in, nullptr, &out, nullptr, nullptr);
    if (isError(major)) {
        if (out.value != nullptr)
            takeBuffer(out);
        fail(major, minor, "gss_init_sec_context");
    }
    if (handle_ == nullptr) {
        takeBuffer(out);
        fail(GSS_S_UNAVAILABLE, 0, "GSS_C_NO_CONTEXT");
    }
    started_ = true;
    return takeBuffer(out);
}

std::string NativeGSSContext::acceptSecContext(const std::string& input)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_accept_sec_context.present())
        throwMissing("gss_accept_sec_context");
    if (!lib().gss_release_buffer.present())
        fail(GSS_S_UNAVAILABLE, 0, "gss_release_buffer");
    auto cred = asCredential(credential_);
    if (!cred)
        fail(GSS_S_DEFECTIVE_CREDENTIAL, 0, "invalid cred");
    gss_buffer_desc_struct in = inputBuffer(input);
    gss_buffer_desc_struct out{0, nullptr};
    gss_cred_id_t delegated = nullptr;
    OM_uint32 minor = 0;
    const OM_uint32 major = lib().gss_accept_sec_context.get()(&minor, &handle_, cred->handle(), &in, nullptr,
                                                               nullptr, nullptr, &out, nullptr, nullptr, &delegated);
    if (isError(major)) {
        if (out.value != nullptr)
            takeBuffer(out);
        fail(major, minor, "gss_accept_sec_context");
    }
    started_ = true;
    delegatedCredential_ = std::make_shared<NativeGSSCredential>(delegated);
    return takeBuffer(out);
}

std::string NativeGSSContext::exportContext()
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_export_sec_context.present())
        throwMissing("gss_export_sec_context");
    if (!lib().gss_release_buffer.present())
        throwMissing("gss_release_buffer");
    gss_buffer_desc_struct out{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = lib().gss_export_sec_context.get()(&minor, &handle_, &out);
    if (isError(major))
        fail(major, minor, "gss_export_sec_context");
    started_ = true;
    return takeBuffer(out);
}

std::string NativeGSSContext::wrap(const std::string& message, MessageProperties& properties)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_wrap.present())
        throwMissing("gss_wrap");
    if (!lib().gss_release_buffer.present())
        throwMissing("gss_release_buffer");
    gss_buffer_desc_struct in = inputBuffer(message);
    gss_buffer_desc_struct out{0, nullptr};
    int confState = 0;
    OM_uint32 minor = 0;
    const OM_uint32 major =
        lib().gss_wrap.get()(&minor, handle_, properties.privacy ? 1 : 0, properties.qop, &in, &confState, &out);
    if (isError(major))
        fail(major, minor, "gss_wrap");
    properties.privacy = confState != 0;
    return takeBuffer(out);
}

std::string NativeGSSContext::unwrap(const std::string& token, MessageProperties& properties)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_unwrap.present())
        throwMissing("gss_unwrap");
    if (!lib().gss_release_buffer.present())
        throwMissing("gss_release_buffer");
    gss_buffer_desc_struct in = inputBuffer(token);
    gss_buffer_desc_struct out{0, nullptr};
    int confState = 0;
    gss_qop_t qop = 0;
    OM_uint32 minor = 0;
    const OM_uint32 major = lib().gss_unwrap.get()(&minor, handle_, &in, &out, &confState, &qop);
    if (isError(major))
        fail(major, minor, "gss_unwrap");
    properties.privacy = confState != 0;
    properties.qop = qop;
    properties.minorStatus = minor;
    properties.minorText.clear();
    properties.duplicateToken = (major & 0x2) != 0;
    properties.oldToken = (major & 0x4) != 0;
    properties.unsequencedToken = (major & 0x8) != 0;
    properties.gapToken = (major & 0x10) != 0;
    return takeBuffer(out);
}

uint32_t NativeGSSContext::getWrapSizeLimit(uint32_t qop, bool confidentiality, uint64_t outputSize)
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_wrap_size_limit.present())
        throwMissing("gss_wrap_size_limit");
    const OM_uint32 size = outputSize > 0xffffffffu ? 0xffffffffu : static_cast<OM_uint32>(outputSize);
    OM_uint32 maxInput = 0;
    OM_uint32 minor = 0;
    const OM_uint32 major =
        lib().gss_wrap_size_limit.get()(&minor, handle_, confidentiality ? 1 : 0, qop, size, &maxInput);
    if (isError(major))
        fail(major, minor, "gss_wrap_size_limit");
    return maxInput;
}

void NativeGSSContext::refresh()
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!started_)
        return;
    if (!lib().gss_inquire_context.present())
        throwMissing("gss_inquire_context");
    gss_name_t source = nullptr;
    gss_name_t target = nullptr;
    OM_uint32 lifetime = 0;
    gss_OID mech = nullptr;
    OM_uint32 flags = 0;
    int local = 0;
    int open = 0;
    OM_uint32 minor = 0;
    const OM_uint32 major = lib().gss_inquire_context.get()(&minor, handle_, &source, &target, &lifetime, &mech,
                                                            &flags, &local, &open);
    if (isError(major))
        fail(major, minor, "gss_inquire_context");
    sourceName_ = std::make_shared<NativeGSSName>(source);
    peerName_ = std::make_shared<NativeGSSName>(target);
    actualMech_ = SafeOID(mech).value();
    lifetime_ = lifetime;
    contextFlags_ = flags;
    locallyInitiated_ = local != 0;
    open_ = open != 0;
}

bool NativeGSSContext::isEstablished()
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!started_)
        return false;
    refresh();
    return open_;
}

bool NativeGSSContext::state(uint32_t bit)
{
    if (handle_ == nullptr)
        return bit == 0x100 || bit == 0x80 ? false : (requestFlags_ & bit) != 0;
    refresh();
    return (contextFlags_ & bit) != 0;
}

uint32_t NativeGSSContext::getLifetime() const
{
    return handle_ != nullptr ? lifetime_ : static_cast<uint32_t>(requestedLifetime_);
}

NamePtr NativeGSSContext::getSourceName()
{
    refresh();
    return sourceName_;
}

NamePtr NativeGSSContext::getTargetName()
{
    if (handle_ == nullptr)
        return target_;
    refresh();
    return peerName_;
}

OID NativeGSSContext::getMech()
{
    if (handle_ == nullptr)
        return requestedMech_;
    refresh();
    return actualMech_;
}

CredentialPtr NativeGSSContext::getDelegatedCredential()
{
    refresh();
    return delegatedCredential_;
}

bool NativeGSSContext::isLocallyInitiated()
{
    if (handle_ == nullptr)
        return false;
    refresh();
    return locallyInitiated_;
}

// ---- manager

bool NativeGSSManager::isAvailable() { return lib().requiredPresent(); }

std::vector<OID> NativeGSSManager::getMechs()
{
    BLOG_TRACE(BC_UTIL_GSSAPI, BL_DBG2);
    if (!lib().gss_indicate_mechs.present())
        return {};
    OM_uint32 minor = 0;
    gss_OID_set set = nullptr;
    const OM_uint32 major = lib().gss_indicate_mechs.get()(&minor, &set);
    if (isError(major))
        fail(major, minor, "gss_indicate_mechs");
    SafeOIDSet owned(set);
    return owned.values();
}

NamePtr NativeGSSManager::createName(const std::string& text, const OID& nameType)
{
    auto name = std::make_shared<NativeGSSName>();
    name->Import(text, nameType);
    return name;
}

NamePtr NativeGSSManager::createName(const std::string& service, const std::string& host,
                                     const std::string& instance, uint16_t port)
{
    if (!instance.empty() || port != 0)
        fail(GSS_S_BAD_NAME, 0, "unable to handle instance names");
    return createName(service + "@" + host, hostBasedServiceOID());
}

CredentialPtr NativeGSSManager::createCredential(int usage)
{
    auto name = std::make_shared<NativeGSSName>();
    name->Load(nullptr);
    return createCredential(name, 0, std::vector<OID>(), usage);
}

CredentialPtr NativeGSSManager::createCredential(const NamePtr& name, uint32_t lifetime, const OID& mech, int usage)
{
    return createCredential(name, lifetime, std::vector<OID>{mech}, usage);
}

CredentialPtr NativeGSSManager::createCredential(const NamePtr& name, uint32_t lifetime,
                                                 const std::vector<OID>& mechs, int usage)
{
    auto cred = std::make_shared<NativeGSSCredential>();
    cred->init(name, lifetime, mechs, usage);
    return cred;
}

ContextPtr NativeGSSManager::createContext(const NamePtr& target, const OID& mech, const CredentialPtr& credential,
                                           int32_t lifetime)
{
    return std::make_shared<NativeGSSContext>(target, mech, credential, lifetime);
}

ContextPtr NativeGSSManager::createContext(const CredentialPtr& credential)
{
    return std::make_shared<NativeGSSContext>(credential);
}

ContextPtr NativeGSSManager::createContext(const std::string& exported)
{
    return std::make_shared<NativeGSSContext>(exported);
}

}  // namespace GSS
