// A growable plain buffer of T: realloc-backed, so growing keeps the bytes
// already there without constructing anything.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <stdexcept>

// T must survive being moved as raw bytes, because realloc may relocate the block without running
// constructors or destructors. Elements gained by growing hold indeterminate values until written.
template <typename T>
class TAutoBuffer {
public:
    TAutoBuffer() = default;
    explicit TAutoBuffer(size_t n) { setSize(n); }
    virtual ~TAutoBuffer() { std::free(data_); }
    TAutoBuffer(const TAutoBuffer&) = delete;
    TAutoBuffer& operator=(const TAutoBuffer&) = delete;

    void setSize(size_t n)
    {
        if (n == 0) {
            std::free(data_);
            data_ = nullptr;
            size_ = 0;
            return;
        }
        void* grown = std::realloc(data_, n * sizeof(T));
        // realloc leaves the old block untouched when it fails, so data_ and size_ still match as
        // this throws.
        if (grown == nullptr)
            throw std::runtime_error("setSize -- error reallocating memory");
        data_ = static_cast<T*>(grown);
        size_ = n;
    }
    size_t size() const { return size_; }
    T* data() { return data_; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};
