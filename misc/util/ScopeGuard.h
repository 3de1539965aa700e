// Runs a function when the scope ends, unless dismissed.
#pragma once

#include <functional>
#include <utility>

class ScopeGuard {
public:
    ScopeGuard() = default;
    explicit ScopeGuard(std::function<void()> fn)
        : fn_(std::move(fn))
        , armed_(static_cast<bool>(fn_))
    {
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard(ScopeGuard&& other) noexcept
        : fn_(std::move(other.fn_))
        , armed_(std::exchange(other.armed_, false))
    {
    }

    // Nothing escapes: a guard may run while an exception unwinds.
    ~ScopeGuard()
    {
        if (armed_) {
            try {
                fn_();
            } catch (...) {
            }
        }
    }

    void dismiss() { armed_ = false; }
    bool isArmed() const { return armed_; }

private:
    std::function<void()> fn_;
    bool armed_ = false;
};
