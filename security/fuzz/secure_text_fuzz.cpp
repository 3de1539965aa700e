// Secure buffer text forms are read back from configuration files.
#include "security/SecureBuffer.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = [] {
        // A master-key path that can never be created: fuzzing leaves no files.
        security::registerLevelText(security::SameUser, "/proc/zv-no-such-dir/master.key");
        return true;
    }();
    (void)registered;
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto b = security::SecureBuffer<char>::deserialize(text, security::NoOp);
        security::SecureTemp<char> clear;
        b.data(clear);
        b.serialize();
    } catch (const std::exception&) {
    }
    return 0;
}
