// Counts heap allocations so the header benchmark can show it makes none.
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<size_t> gAllocations{0};

void* operator new(size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
