// Locked memory for clear secrets and key material, and zeroing allocators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace security {

// Page-aligned block locked into RAM; null when allocation or mlock fails.
void* secure_alloc(size_t n);
// Zeroes n bytes, unlocks and frees; null is ignored.
void secure_free(void* p, size_t n);
// Zeroes n bytes in a way the compiler cannot drop: the empty statement
// after the stores tells it that the bytes are read, so the stores stay.
// Inline, because wiping a digest must cost less than computing it.
inline void secure_zero(void* p, size_t n)
{
    if (p && n) {
        std::memset(p, 0, n);
        __asm__ __volatile__("" : : "r"(p) : "memory");
    }
}

// Allocator over locked memory; blocks are zeroed and unlocked when released.
template <typename T>
struct SecureZeroAllocator {
    using value_type = T;
    SecureZeroAllocator() noexcept = default;
    template <typename U>
    SecureZeroAllocator(const SecureZeroAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        void* p = secure_alloc(n * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept { secure_free(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const SecureZeroAllocator<U>&) const noexcept { return true; }
};

// Allocator over the ordinary heap that zeroes a block before releasing it.
template <typename T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <typename U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept
    {
        secure_zero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

using SecureZeroChars = std::vector<char, SecureZeroAllocator<char>>;
template <typename T>
using SecureZeroVector = std::vector<T, SecureZeroAllocator<T>>;
template <typename T>
using ZeroedVector = std::vector<T, ZeroingAllocator<T>>;
using ZeroedBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;
using ZeroedString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

} // namespace security

// Copies n bytes when both pointers are set and n is not 0. Returns true when
// nothing was copied because src was null or n was 0.
bool copyBytesChecked(void* dst, const void* src, size_t n);
