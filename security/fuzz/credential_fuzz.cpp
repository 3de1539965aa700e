// Credential serial forms arrive inside messages.
#include "security/credentials.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string copy(reinterpret_cast<const char*>(data), size);
    SecureField serial(copy.data(), copy.size());
    std::shared_ptr<ICredential> c = ICredential::Deserialize(serial);
    if (c) {
        c->PrintableName();
        c->IsValid();
        SecureField out;
        ICredential::Serialize(*c, out);
    }
    return 0;
}
