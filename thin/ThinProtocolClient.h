// The client layer of a thin session: decodes the control types it owns,
// keeps the server's and its own environment values, answers requests that
// nobody handled, and starts the session with the hello.
#pragma once

#include "thin/ThinProtocol.h"

#include <cstdint>
#include <map>
#include <string>

class ThinProtocolClient : public ThinProtocol {
public:
    // The client version the hello announces.
    static constexpr const char* kClientVersion = "2.2";
    // Error code of the answer to a request nobody handled.
    static constexpr uint32_t kUnhandledRequestCode = 40;

    explicit ThinProtocolClient(bool unused = false);
    ~ThinProtocolClient() override;

    void sendEnvironment(ThinEnvironment id, const std::string& value, bool send, const std::string& scope) override;
    bool onMessage(const ThinProtocolMessage& message) override;

    void thinProtocolSendHello();
    std::string getAtom(uint8_t index) const { return atoms().get(index); }

    sigslot::signal<const std::string&, unsigned int, bool, const std::string&> serverResourceResponse;
    sigslot::signal<std::string> clipboardGetContents;
    sigslot::signal<std::string, std::string> clipboardSetContents;
    std::map<std::string, std::map<ThinEnvironment, std::string>> pendingEnvironment;

private:
    void applyEnvironment(const ThinProtocolMessage& message);
};

// Seconds east of UTC at `now`, daylight saving included.
long thinTimezoneOffset(long now);
