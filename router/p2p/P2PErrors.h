// The peer-to-peer errors. Each one can be copied by its base (clone) and
// raised again with its own type (rethrow), so a failure recorded on one
// thread is raised on another as what it was.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace mrs {

class p2p_exception : public std::runtime_error {
public:
    explicit p2p_exception(const std::string& text) : std::runtime_error(text) {}
    virtual std::unique_ptr<p2p_exception> clone() const { return std::make_unique<p2p_exception>(*this); }
    [[noreturn]] virtual void rethrow() const { throw *this; }
};

template <typename Derived>
class clonable_p2p_exception : public p2p_exception {
public:
    using p2p_exception::p2p_exception;
    std::unique_ptr<p2p_exception> clone() const override
    {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    [[noreturn]] void rethrow() const override { throw static_cast<const Derived&>(*this); }
};

class p2p_timeout : public clonable_p2p_exception<p2p_timeout> {
public:
    using clonable_p2p_exception::clonable_p2p_exception;
};

class p2p_cancelled : public clonable_p2p_exception<p2p_cancelled> {
public:
    using clonable_p2p_exception::clonable_p2p_exception;
};

// A failure of the ICE layer: a system error number (libnice and GLib report
// errno values) or a negative code of our own for an ICE failure without one.
class p2p_pj_error : public clonable_p2p_exception<p2p_pj_error> {
public:
    explicit p2p_pj_error(int status);
    p2p_pj_error(int status, const std::string& text) : clonable_p2p_exception(text), status_(status) {}
    int status() const { return status_; }

    static constexpr int kIceFailed = -1;  // connectivity checks failed

private:
    static std::string describe(int status);
    int status_;
};

}  // namespace mrs
