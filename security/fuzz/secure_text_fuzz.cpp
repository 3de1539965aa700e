// Secure buffer text forms are read back from configuration files.
#include "security/SecureBuffer.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = [] {
        security::registerLevelText(security::SameUser,
                                    "/tmp/zv-fuzz-secure-text-" + std::to_string(getpid()) + "/master.key");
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
