// NTLM challenge messages: the reader and the authenticate message built
// from them, with and without the target-name fallback.
#include "connection/NTLM.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string message(reinterpret_cast<const char*>(data), size);
    NTLMChallenge c;
    if (parseNTLMType2(message, c) && c.targetNameValid && c.targetName.size() > message.size())
        __builtin_trap();
    static const char pw[] = "password";
    const SecureField password(std::string(pw, sizeof pw).data(), sizeof pw);
    for (const char* domain : {"", "DOM"}) {
        try {
            const std::string m = buildNTLMType3Message(domain, "user", password, "", message);
            if (m.size() < 64 + 48)
                __builtin_trap();
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
