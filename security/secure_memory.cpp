#include "security/secure_memory.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

namespace security {

void* secure_alloc(size_t n)
{
    void* p = nullptr;
    size_t page = static_cast<size_t>(getpagesize());
    if (posix_memalign(&p, page, n == 0 ? 1 : n) != 0)
        return nullptr;
    if (n != 0 && mlock(p, n) != 0) {
        free(p);
        return nullptr;
    }
    return p;
}

void secure_free(void* p, size_t n)
{
    if (!p)
        return;
    secure_zero(p, n);
    if (n != 0)
        munlock(p, n);
    free(p);
}

void secure_zero(void* p, size_t n)
{
    if (p && n)
        OPENSSL_cleanse(p, n);
}

} // namespace security

bool copyBytesChecked(void* dst, const void* src, size_t n)
{
    if (!src || n == 0)
        return true;
    if (!dst)
        return false;
    std::memcpy(dst, src, n);
    return false;
}
