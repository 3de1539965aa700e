#include "security/SecureField.h"

#include "logging/blog.h"

#include <cstring>
#include <stdexcept>

SecureBufferImpl::SecureBufferImpl(const char* src, size_t n)
{
    Resize(n);
    if (src && n) {
        std::memcpy(content_.data(), src, n);
        Protect();
        security::secure_zero(const_cast<char*>(src), n);
    }
}

SecureBufferImpl::~SecureBufferImpl()
{
    Clear();
}

char* SecureBufferImpl::Data()
{
    if (protection_ != 0 || content_.empty())
        return nullptr;
    return content_.data();
}

bool SecureBufferImpl::Protect(int level)
{
    if (level == 0) {
        Unprotect();
        return false;
    }
    if (content_.empty())
        return false;
    if (protection_ == level)
        return true;
    // No in-memory protection exists on this platform: the bytes stay readable.
    protection_ = 0;
    return false;
}

bool SecureBufferImpl::Protect()
{
    if (protection_ != 0)
        return true;
    return Protect(saved_ != 0 ? saved_ : 1);
}

bool SecureBufferImpl::Unprotect()
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG3);
    if (protection_ == 0 || content_.empty())
        return true;
    saved_ = protection_;
    return false;
}

void SecureBufferImpl::Resize(size_t n)
{
    BLOG_TRACE(BC_UTIL_SECURITY_CRED, BL_DBG3);
    if (n == 0) {
        Clear();
        return;
    }
    size_t k = size_ < n ? static_cast<size_t>(size_) : n;
    security::ZeroedVector<char> temp(n, 0);
    if (k)
        std::memcpy(temp.data(), content_.data(), k);
    security::secure_zero(content_.data(), content_.size());
    content_.resize(n, 0);
    size_ = n;
    std::memcpy(content_.data(), temp.data(), n);
}

void SecureBufferImpl::Clear()
{
    security::secure_zero(content_.data(), content_.size());
    content_.clear();
    size_ = 0;
    protection_ = 0;
    saved_ = 0;
}

SecureField::SecureField() : store_(std::make_shared<SecureBufferImpl>(nullptr, 0)) {}

SecureField::SecureField(const char* p, size_t n) : store_(std::make_shared<SecureBufferImpl>(p, n)) {}

void SecureField::append(const void* p, size_t n)
{
    if (!n)
        return;
    size_t old = size();
    resize(old + n);
    UnprotectGuard guard(*this);
    if (p)
        std::memcpy(data() + old, p, n);
}

bool SecureField::serialize(SecureByteVector& out) const
{
    try {
        uint64_t n = size();
        if (n > UINT32_MAX)
            throw std::length_error("secret too long for its serial form");
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        UnprotectGuard guard(*this);
        if (n)
            out.insert(out.end(), data(), data() + n);
        return true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Exception caught serializing secure buffer: %s\n", e.what());
    } catch (...) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Unhandled Exception caught serializing secure buffer.\n");
    }
    return false;
}

bool SecureField::deserialize(const char*& cursor, const char* end)
{
    try {
        if (!cursor || !end || end < cursor || end - cursor < 4)
            throw std::runtime_error("invalid end pointer or buffer smaller then encoded size");
        uint32_t n = 0;
        for (int i = 3; i >= 0; --i)
            n = n << 8 | static_cast<unsigned char>(cursor[i]);
        const char* body = cursor + 4;
        if (static_cast<size_t>(end - body) < n)
            throw std::runtime_error("invalid end pointer or buffer smaller then encoded size");
        auto store = std::make_shared<SecureBufferImpl>(body, n);
        store_ = std::move(store);
        cursor = body + n;
        return true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Exception caught deserializing secure buffer: %s\n", e.what());
    } catch (...) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Unhandled Exception caught deserializing secure buffer.\n");
    }
    return false;
}

SecureField::UnprotectGuard::UnprotectGuard(const SecureField& f) : store_(f.store_), level_(store_->ProtectionLevel())
{
    store_->Unprotect();
}

SecureField::UnprotectGuard::~UnprotectGuard()
{
    if (level_ != 0)
        store_->Protect(level_);
}
