// Tokens come back from the representative's console.
#include "security/ClientAuthMessage.h"

#include <cstddef>
#include <cstdint>

namespace {

// Answers each request at once with fixed replies and reports success, so the manager can run
// without a network or a real director.
class NoDirector : public security::IDirectorLink {
public:
    std::string gatewaySessionKey() const override { return "k"; }
    bool sendMessageToNodeBrainAndWaitForResponse(const security::AuthAddress&, const std::string&, const StringMap&,
                                                  std::string&, StringMap& reply, int, bool) override
    {
        reply["their_master_gsnumber"] = "1";
        return true;
    }
    bool sendMessageToBrainAndWaitForResponse(const std::string&, const StringMap&, std::string&, StringMap& reply, int,
                                              bool) override
    {
        reply["action"] = "GSNumberIsWithinConference";
        reply["result"] = "1";
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Declared before the manager, which is given its address: statics are destroyed in reverse
    // order, so the director outlives it.
    static NoDirector director;
    static CClientAuthMessageManager manager(&director);
    static const bool keyed = [] {
        manager.setKey("remote_shell", std::string(64, 'k'));
        return true;
    }();
    (void)keyed;
    std::string token(reinterpret_cast<const char*>(data), size);
    security::AuthAddress from{1, 2, 3};
    std::string body, number;
    // Verdicts are ignored, as any is acceptable for random input; crashes are what count. The
    // second call covers the path with no address and no outputs.
    manager.verify(token, &from, &body, &number);
    manager.verify(token, nullptr, nullptr, nullptr);
    return 0;
}
