// Bytes into a loop connection whose thin handler feeds a session with the
// four service clients, answering like the pinned command handler. Byte 0
// picks the read size; the same bytes are also fed in one read, and both
// runs must see the same messages up to the same end.
#include "thin/ThinMessageProtocolHandler.h"
#include "thin/ThinProtocolClient.h"
#include "thin/ThinServiceClients.h"
#include "thin/laspio/Connection.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class FeedStream : public laspio::Stream {
public:
    FeedStream()
        : Stream(nullptr)
    {
    }
    int read(void* buffer, int length) override
    {
        const int n = std::min(length, static_cast<int>(next.size()));
        std::memcpy(buffer, next.data(), static_cast<size_t>(n));
        next.erase(0, static_cast<size_t>(n));
        return n;
    }
    int write(const void*, int length) override { return length; }
    std::string next;
};

struct Session {
    Session() { client.setCompressionAllowed(true); }
    ThinProtocolClient client{false};
    ThinAccountClient account{client};
    ThinEphemeralCertificateClient certificate{client};
    ThinPinnedClient pinned{client};
    ThinVersioningClient versioning{client};
};

class Handler : public ThinMessageProtocolHandler {
public:
    Handler(Session& s, std::vector<uint32_t>& seen)
        : ThinMessageProtocolHandler(60000)
    {
        auto* owner = &slots();
        s.client.messageToSend.connect(owner, [this](const ThinProtocolMessagePtr& m) { writeMessage(m); });
        received.connect(owner, [&s, &seen](const std::shared_ptr<ThinProtocolMessage>& m) {
            seen.push_back(m->getType());
            s.client.onMessage(*m);
        });
        s.certificate.getSignal.connect(owner, [&s](const std::string& r) { s.certificate.gotBuilder(r, "", "no"); });
        s.account.discoverySignal.connect(owner,
                                          [&s](const std::string& r) { s.account.discoveryResultBuilder(r, 0, "no"); });
        s.account.rotateSignal.connect(
            owner, [&s](const std::string& r, const std::string&) { s.account.rotateResultBuilder(r, "no", ""); });
        s.client.thinProtocolSendHello();
    }
};

// The types the handler saw and whether the connection was to close.
std::pair<std::vector<uint32_t>, bool> run(const uint8_t* data, size_t size, size_t chunk)
{
    Session session;
    std::vector<uint32_t> seen;
    FeedStream* stream = new FeedStream();
    laspio::Connection connection(stream);
    connection.pushProtocolHandler(new Handler(session, seen));
    bool closed = connection.step() == laspio::StepCloseConnection;
    for (size_t pos = 0; pos < size && !closed; pos += chunk) {
        stream->next.assign(reinterpret_cast<const char*>(data + pos), std::min(chunk, size - pos));
        while (!stream->next.empty() && !closed) {
            stream->readBuffer().fill(*stream);
            closed = connection.step() == laspio::StepCloseConnection;
        }
    }
    return {seen, closed};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 20)
        return 0;
    const size_t chunk = static_cast<size_t>(data[0]) + 1;
    auto split = run(data + 1, size - 1, chunk);
    auto whole = run(data + 1, size - 1, size);
    if (split != whole)
        std::abort();
    return 0;
}
