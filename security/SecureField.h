// Shared handles to zero-on-release byte stores for passwords, tokens and keys.
#pragma once

#include "security/secure_memory.h"

#include <cstddef>
#include <memory>
#include <vector>

// The byte store behind a SecureField. Every byte it gives up is zeroed first.
class SecureBufferImpl {
public:
    SecureBufferImpl(const char* src, size_t n);
    ~SecureBufferImpl();
    SecureBufferImpl(const SecureBufferImpl&) = delete;
    SecureBufferImpl& operator=(const SecureBufferImpl&) = delete;

    char* Data();
    size_t Size() const { return size_; }
    int ProtectionLevel() const { return protection_; }
    bool Protect(int level);
    bool Protect();
    bool Unprotect();
    void Resize(size_t n);
    void Clear();

private:
    security::ZeroedVector<char> content_;
    uint64_t size_ = 0;
    int protection_ = 0;
    int saved_ = 0;
};

// Byte vectors that receive serial forms; zeroed before release.
using SecureByteVector = security::ZeroedVector<char>;

class SecureField {
public:
    SecureField();
    SecureField(const char* p, size_t n);  // the caller's n bytes are zeroed

    char* data() const { return store_->Data(); }
    size_t size() const { return store_->Size(); }
    void resize(size_t n) { store_->Resize(n); }
    int protectionLevel() const { return store_->ProtectionLevel(); }
    bool protect() { return store_->Protect(); }
    bool protect(int level) { return store_->Protect(level); }
    bool unprotect() { return store_->Unprotect(); }
    void append(const void* p, size_t n);
    // Appends the 32-bit little-endian length and the bytes.
    bool serialize(SecureByteVector& out) const;
    // Reads a serial form from cursor (advancing it) into a new store, zeroing
    // the secret bytes in the input. Logs and returns false on bad input.
    bool deserialize(const char*& cursor, const char* end);
    bool sameStore(const SecureField& other) const { return store_ == other.store_; }

    class UnprotectGuard {
    public:
        explicit UnprotectGuard(const SecureField& f);
        ~UnprotectGuard();
        UnprotectGuard(const UnprotectGuard&) = delete;
        UnprotectGuard& operator=(const UnprotectGuard&) = delete;

    private:
        std::shared_ptr<SecureBufferImpl> store_;
        int level_;
    };

private:
    std::shared_ptr<SecureBufferImpl> store_;
};
