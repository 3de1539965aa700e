#include "router/PayloadLogText.h"

#include "misc/util/secret_text.h"

namespace mrs {

bool isSecretPayloadKey(std::string_view key)
{
    return secret_text::isSecretKey(key);
}

std::string maskSecretValues(std::string_view text)
{
    return secret_text::maskSecretValues(text);
}

std::string payloadLogText(const void* data, size_t length, bool loggable)
{
    if (!loggable)
        return std::string("***");
    const std::string_view text(static_cast<const char*>(data), length);
    // Without any "=" there is no map entry to mask.
    if (text.find('=') == std::string_view::npos)
        return std::string(text);
    return maskSecretValues(text);
}

}  // namespace mrs
