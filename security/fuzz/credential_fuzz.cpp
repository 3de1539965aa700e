// Credential serial forms arrive inside messages: whatever is read must
// serialise to a form that reads back to the same form.
#include "security/credentials.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string bytesOf(const SecureField& f) { return std::string(f.data(), f.size()); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string copy(reinterpret_cast<const char*>(data), size);
    SecureField serial(copy.data(), copy.size());
    std::shared_ptr<ICredential> c = ICredential::Deserialize(serial);
    if (c) {
        c->PrintableName();
        c->IsValid();
        SecureField out;
        if (!ICredential::Serialize(*c, out))
            return 0;
        const std::string first = bytesOf(out);
        std::shared_ptr<ICredential> again = ICredential::Deserialize(out);
        if (!again)
            std::abort();
        SecureField out2;
        if (!ICredential::Serialize(*again, out2) || bytesOf(out2) != first)
            std::abort();
    }
    return 0;
}
