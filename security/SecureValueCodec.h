// Protected configuration values through secure buffers.
#pragma once

#include <memory>

namespace config {
class ISecureValueCodec;
}

namespace security {

// The codec of protected configuration values: the Base64 of a secure
// buffer's text form. Only the key-ring modes 'p' and 'u' are written or read;
// a stored text that asks for the clear or scrambled mode is refused, so an
// edited file cannot downgrade a secret.
std::shared_ptr<const config::ISecureValueCodec> makeSecureValueCodec();

// Installs that codec as the configuration stores' process-wide one.
void installSecureValueCodec();

} // namespace security
