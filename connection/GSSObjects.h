// GSS names, credentials and security contexts over the run-time GSS-API
// library. Each object owns one library handle; every operation checks its
// entry points first and reports failures as GSS::NativeGSSException.
#pragma once

#include "connection/GSSOID.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace GSS {

class GSSNameBase;
class GSSCredentialBase;
class GSSContextBase;
using NamePtr = std::shared_ptr<GSSNameBase>;
using CredentialPtr = std::shared_ptr<GSSCredentialBase>;
using ContextPtr = std::shared_ptr<GSSContextBase>;

enum CredentialUsage { kInitiateAndAccept = 0, kInitiateOnly = 1, kAcceptOnly = 2 };

struct MessageProperties {
    uint32_t qop = 0;
    bool privacy = false;
    uint32_t minorStatus = 0;
    std::string minorText;
    bool duplicateToken = false;
    bool oldToken = false;
    bool unsequencedToken = false;
    bool gapToken = false;
};

class GSSNameBase {
public:
    virtual ~GSSNameBase() = default;
    virtual std::string toString() const = 0;
};

class GSSCredentialBase {
public:
    virtual ~GSSCredentialBase() = default;
    virtual NamePtr getName() = 0;
    virtual int getUsage() = 0;
    virtual void add(const NamePtr& name, uint32_t initiatorLifetime, uint32_t acceptorLifetime, const OID& mech,
                     int usage) = 0;
};

class GSSContextBase {
public:
    virtual ~GSSContextBase() = default;
    virtual std::string initSecContext(const std::string& input) = 0;
    virtual std::string acceptSecContext(const std::string& input) = 0;
    virtual bool isEstablished() = 0;
    virtual std::string exportContext() = 0;
    virtual std::string wrap(const std::string& message, MessageProperties& properties) = 0;
    virtual std::string unwrap(const std::string& token, MessageProperties& properties) = 0;
    virtual uint32_t getWrapSizeLimit(uint32_t qop, bool confidentiality, uint64_t outputSize) = 0;
};

class GSSManagerBase {
public:
    virtual ~GSSManagerBase() = default;
    virtual bool isAvailable() = 0;
    virtual std::vector<OID> getMechs() = 0;
    virtual NamePtr createName(const std::string& text, const OID& nameType) = 0;
    virtual NamePtr createName(const std::string& service, const std::string& host, const std::string& instance,
                               uint16_t port) = 0;
    virtual CredentialPtr createCredential(int usage) = 0;
    virtual CredentialPtr createCredential(const NamePtr& name, uint32_t lifetime, const OID& mech, int usage) = 0;
    virtual CredentialPtr createCredential(const NamePtr& name, uint32_t lifetime, const std::vector<OID>& mechs,
                                           int usage) = 0;
    virtual ContextPtr createContext(const NamePtr& target, const OID& mech, const CredentialPtr& credential,
                                     int32_t lifetime) = 0;
    virtual ContextPtr createContext(const CredentialPtr& credential) = 0;
    virtual ContextPtr createContext(const std::string& exported) = 0;
};

class NativeGSSName : public GSSNameBase {
public:
    NativeGSSName() = default;
    // Takes over a library name (names a credential or context reported).
    explicit NativeGSSName(gss_name_t adopted);
    ~NativeGSSName() override;
    NativeGSSName(const NativeGSSName&) = delete;
    NativeGSSName& operator=(const NativeGSSName&) = delete;

    void Import(const std::string& text, const OID& nameType);
    void Load(gss_name_t name);
    void Cleanup();
    std::string toString() const override { return text_; }
    gss_name_t handle() const { return handle_; }
    const OID& nameType() const { return nameType_; }
    const std::vector<OID>& mechs() const { return mechs_; }

private:
    gss_name_t handle_ = nullptr;
    std::string text_;
    OID nameType_;
    std::vector<OID> mechs_;
};

class NativeGSSCredential : public GSSCredentialBase {
public:
    NativeGSSCredential() = default;
    explicit NativeGSSCredential(gss_cred_id_t adopted) : handle_(adopted) {}
    ~NativeGSSCredential() override;
    NativeGSSCredential(const NativeGSSCredential&) = delete;
    NativeGSSCredential& operator=(const NativeGSSCredential&) = delete;

    void init(const NamePtr& name, uint32_t lifetime, const std::vector<OID>& mechs, int usage);
    NamePtr getName() override;
    int getUsage() override;
    void add(const NamePtr& name, uint32_t initiatorLifetime, uint32_t acceptorLifetime, const OID& mech,
             int usage) override;
    gss_cred_id_t handle() const { return handle_; }

private:
    gss_cred_id_t handle_ = nullptr;
};

class NativeGSSContext : public GSSContextBase {
public:
    // Initiator.
    NativeGSSContext(const NamePtr& target, const OID& mech, const CredentialPtr& credential, int32_t lifetime);
    // Acceptor.
    explicit NativeGSSContext(const CredentialPtr& credential);
    // From exported bytes.
    explicit NativeGSSContext(const std::string& exported);
    ~NativeGSSContext() override;
    NativeGSSContext(const NativeGSSContext&) = delete;
    NativeGSSContext& operator=(const NativeGSSContext&) = delete;

    std::string initSecContext(const std::string& input) override;
    std::string acceptSecContext(const std::string& input) override;
    bool isEstablished() override;
    std::string exportContext() override;
    std::string wrap(const std::string& message, MessageProperties& properties) override;
    std::string unwrap(const std::string& token, MessageProperties& properties) override;
    uint32_t getWrapSizeLimit(uint32_t qop, bool confidentiality, uint64_t outputSize) override;

    void requestMutual(bool on) { setRequest(0x2, on); }
    void requestReplay(bool on) { setRequest(0x4, on); }
    void requestSequence(bool on) { setRequest(0x8, on); }
    void requestDelegation(bool on) { setRequest(0x1, on); }
    void requestAnonymity(bool on) { setRequest(0x40, on); }
    void requestConfidentiality(bool on) { setRequest(0x10, on); }
    void requestIntegrity(bool on) { setRequest(0x20, on); }
    void requestLifetime(int32_t seconds) { requestedLifetime_ = seconds; }
    bool delegationState() { return state(0x1); }
    bool mutualState() { return state(0x2); }
    bool replayState() { return state(0x4); }
    bool sequenceState() { return state(0x8); }
    bool anonymityState() { return state(0x40); }
    bool protectionReadyState() { return state(0x100); }
    bool transferableState() { return state(0x80); }
    bool confidentialityState() { return state(0x10); }
    bool integrityState() { return state(0x20); }
    uint32_t getLifetime() const;
    NamePtr getSourceName();
    NamePtr getTargetName();
    OID getMech();
    CredentialPtr getDelegatedCredential();
    bool isLocallyInitiated();
    uint32_t requestFlags() const { return requestFlags_; }

    void refresh();

private:
    void setRequest(uint32_t bit, bool on) { requestFlags_ = on ? (requestFlags_ | bit) : (requestFlags_ & ~bit); }
    bool state(uint32_t bit);

    gss_ctx_id_t handle_ = nullptr;
    CredentialPtr credential_;
    NamePtr target_;
    OID requestedMech_;
    uint32_t requestFlags_ = 0;
    int32_t requestedLifetime_ = 0;
    CredentialPtr delegatedCredential_;
    bool started_ = false;
    NamePtr sourceName_;
    NamePtr peerName_;
    OID actualMech_;
    bool locallyInitiated_ = false;
    bool open_ = false;
    uint32_t contextFlags_ = 0;
    uint32_t lifetime_ = 0;
};

class NativeGSSManager : public GSSManagerBase {
public:
    bool isAvailable() override;
    std::vector<OID> getMechs() override;
    NamePtr createName(const std::string& text, const OID& nameType) override;
    NamePtr createName(const std::string& service, const std::string& host, const std::string& instance,
                       uint16_t port) override;
    CredentialPtr createCredential(int usage) override;
    CredentialPtr createCredential(const NamePtr& name, uint32_t lifetime, const OID& mech, int usage) override;
    CredentialPtr createCredential(const NamePtr& name, uint32_t lifetime, const std::vector<OID>& mechs,
                                   int usage) override;
    ContextPtr createContext(const NamePtr& target, const OID& mech, const CredentialPtr& credential,
                             int32_t lifetime) override;
    ContextPtr createContext(const CredentialPtr& credential) override;
    ContextPtr createContext(const std::string& exported) override;
};

}  // namespace GSS
