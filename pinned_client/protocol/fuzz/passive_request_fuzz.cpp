// Request payloads of a passive connection into the request reader and the
// start-session details' archive reader: either answers or throws a
// standard exception, never anything else.
#include "objectmodel/Archive.h"
#include "pinned_client/protocol/PassiveListenThread.h"

#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const pinned::PassiveRequest request = pinned::parsePassiveRequest(text);
    try {
        const wire::SpawnPinnedClientSupportSessionDetails details = pinned::readSpawnDetails(request);
        (void)details.supportSessionKey.get().size();
    } catch (const std::exception&) {
    }
    // The same bytes as the details themselves, in both stored forms.
    for (const std::string& stored : {text, dato::ar::toStoredBase64(text)}) {
        pinned::PassiveRequest direct;
        direct.values["spawnSessionDetails"] = stored;
        try {
            (void)pinned::readSpawnDetails(direct);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
