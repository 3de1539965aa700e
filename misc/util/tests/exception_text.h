// Test helper: the text a call threw, for exact comparison.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace zvtest {

// What `f` threw, or kNoException when it returned normally; an exception
// that is not a std::exception reads "<not a std::exception>".
inline constexpr const char* kNoException = "<no exception>";

inline std::string exceptionText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "<not a std::exception>";
    }
    return kNoException;
}

} // namespace zvtest
