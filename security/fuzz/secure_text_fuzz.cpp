// Secure buffer text forms are read back from configuration files.
#include "security/SecureBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = [] {
        // A master-key path that can never be created: fuzzing leaves no files.
        security::registerLevelText(security::SameUser, "/proc/zv-no-such-dir/master.key");
        return true;
    }();
    (void)registered;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string serial;
    std::string clearText;
    unsigned char mode = 0;
    try {
        auto b = security::SecureBuffer<char>::deserialize(text, security::NoOp);
        security::SecureTemp<char> clear;
        b.data(clear);
        clearText.assign(clear.data(), clear.size());
        mode = b.mode();
        serial = b.serialize();
    } catch (const std::exception&) {
        return 0;
    }
    // What was read writes a text that reads back to the same buffer.
    try {
        auto back = security::SecureBuffer<char>::deserialize(serial, security::NoOp);
        security::SecureTemp<char> clear;
        back.data(clear);
        if (back.mode() != mode || std::string(clear.data(), clear.size()) != clearText)
            std::abort();
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
