// Credentials: an identity and the secret that proves it, with serial forms.
#pragma once

#include "security/SecureField.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class ICredential {
public:
    virtual ~ICredential() = default;
    virtual uint32_t GetType() const = 0;
    virtual std::string PrintableName() const = 0;
    virtual bool IsValid() const = 0;
    // Reads the body (the serial form after the type id), advancing cursor.
    virtual bool deserialize(const char*& cursor, const char* end) = 0;
    // Appends the body to out.
    virtual bool serialize(SecureField& out) const = 0;

    // The credential that a full serial form (type id and body) describes, or
    // null. The secrets read are zeroed inside serial.
    static std::shared_ptr<ICredential> Deserialize(const SecureField& serial);
    // The full serial form: the type id and the body; false when a secret
    // cannot be written.
    static bool Serialize(const ICredential& credential, SecureField& out);

    using Creator = std::function<std::shared_ptr<ICredential>()>;
    static const std::map<uint32_t, Creator>& factories();
};

class SingleFieldCredential : public ICredential {
public:
    SingleFieldCredential() = default;
    explicit SingleFieldCredential(const SecureField& secret) : secret_(secret) {}
    bool IsValid() const override { return true; }
    bool deserialize(const char*& cursor, const char* end) override;
    bool serialize(SecureField& out) const override;
    SecureField getSecureField() const { return secret_; }

protected:
    SecureField secret_;
};

class PasswordCredential : public SingleFieldCredential {
public:
    using SingleFieldCredential::SingleFieldCredential;
    uint32_t GetType() const override { return 6; }
    std::string PrintableName() const override { return "****"; }
};

class OpaqueTokenCredential : public SingleFieldCredential {
public:
    using SingleFieldCredential::SingleFieldCredential;
    uint32_t GetType() const override { return 9; }
    std::string PrintableName() const override { return "****"; }
};

class PredefinedCredential : public ICredential {
public:
    PredefinedCredential() = default;
    explicit PredefinedCredential(const std::string& name) : name_(name) {}
    uint32_t GetType() const override { return 7; }
    std::string PrintableName() const override { return name_; }
    bool IsValid() const override { return true; }
    bool deserialize(const char*& cursor, const char* end) override;
    bool serialize(SecureField& out) const override;
    const std::string& getName() const { return name_; }

private:
    std::string name_;
};

class IDAndSecureFieldCredential : public ICredential {
public:
    IDAndSecureFieldCredential() = default;
    IDAndSecureFieldCredential(const std::string& id, const SecureField& secret) : id_(id), secret_(secret) {}
    std::string PrintableName() const override { return id_; }
    bool IsValid() const override { return true; }
    bool deserialize(const char*& cursor, const char* end) override;
    bool serialize(SecureField& out) const override;
    std::string getID() const { return id_; }
    SecureField getSecureField() const { return secret_; }

protected:
    std::string id_;
    SecureField secret_;
};

class UsernamePasswordCredential : public IDAndSecureFieldCredential {
public:
    UsernamePasswordCredential() = default;
    UsernamePasswordCredential(const std::string& username, const SecureField& password)
        : IDAndSecureFieldCredential(username, password)
    {
    }
    uint32_t GetType() const override { return 1; }
    virtual std::string getUsername() const { return id_; }
    SecureField getPassword() const { return getSecureField(); }
};

class WinntCredential : public UsernamePasswordCredential {
public:
    WinntCredential() = default;
    WinntCredential(const std::string& username, const SecureField& password, const std::string& domain)
        : UsernamePasswordCredential(username, password), domain_(domain)
    {
    }
    uint32_t GetType() const override { return 2; }
    std::string PrintableName() const override;
    bool IsValid() const override { return !userPart().empty(); }
    bool deserialize(const char*& cursor, const char* end) override;
    bool serialize(SecureField& out) const override;
    std::string getUsername() const override { return userPart(); }
    virtual void setAuxiliaryValue(int value) { auxiliary_ = value; }
    virtual int getAuxiliaryValue() const { return auxiliary_; }
    const std::string& getDomain() const { return domain_; }

private:
    std::string domainPart() const;
    std::string userPart() const;

    std::string domain_;
    int32_t auxiliary_ = 0;
};

class PrivateKeyCredential : public IDAndSecureFieldCredential {
public:
    PrivateKeyCredential() = default;
    bool deserialize(const char*& cursor, const char* end) override;
    bool serialize(SecureField& out) const override;
    SecureField getSecondSecureField() const { return second_; }
    void setSecondSecureField(const SecureField& f) { second_ = f; }
    const std::string& getText() const { return text_; }
    void setText(const std::string& t) { text_ = t; }
    int64_t getNumber() const { return number_; }
    void setNumber(int64_t n) { number_ = n; }
    void setID(const std::string& id) { id_ = id; }
    void setSecureField(const SecureField& f) { secret_ = f; }

private:
    SecureField second_;
    std::string text_;
    int64_t number_ = 0;
};

class SSHPrivateKeyCredential : public PrivateKeyCredential {
public:
    uint32_t GetType() const override { return 8; }
};

class X509ClientAuthCredential : public PrivateKeyCredential {
public:
    uint32_t GetType() const override { return 10; }
};
