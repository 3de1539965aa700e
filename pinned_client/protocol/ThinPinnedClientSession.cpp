#include "pinned_client/protocol/ThinPinnedClientSession.h"
#include "pinned_client/protocol/PinnedAuthKey.h"

#include "logging/blog.h"

namespace pinned {

ThinPinnedClientSession::ThinPinnedClientSession()
{
    setCompressionAllowed(true);
}

ThinPinnedClientSession::~ThinPinnedClientSession()
{
    sigslot::has_slots<ThinPinnedClientSession>::disconnect_all();
}

namespace {
constexpr const char* kProtectedPrefix = "~!sv1~";
}

std::string readAuthKey(AConfigDB& store)
{
    const std::string stored = store.readValue("authKey", std::string());
    if (stored.empty())
        return stored;
    if (stored.rfind(kProtectedPrefix, 0) == 0)
        return std::string(store.readSecureValue("authKey", 'u').view());
    // Left in clear by an earlier version: protect it now. Without a codec
    // it stays as it was and is still used.
    try {
        store.writeSecureValue("authKey", stored, 'u');
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "could not protect the stored key -- %s\n", e.what());
    }
    return stored;
}

void writeAuthKey(AConfigDB& store, const std::string& key)
{
    store.writeSecureValue("authKey", key, 'u');
}

} // namespace pinned
