// One pinned connection's thin endpoint with its four service clients, and
// the handler base that joins the session to whichever handler is active on
// the connection. Loop thread only.
#pragma once

#include "thin/ThinMessageProtocolHandler.h"
#include "thin/ThinProtocolClient.h"
#include "thin/ThinServiceClients.h"

#include <memory>

namespace pinned {

class ThinPinnedClientSession : public ThinProtocolClient, public sigslot::has_slots<ThinPinnedClientSession> {
public:
    ThinPinnedClientSession();
    ~ThinPinnedClientSession() override;

    ThinAccountClient account{*this};
    ThinEphemeralCertificateClient certificate{*this};
    ThinPinnedClient pinned{*this};
    ThinVersioningClient versioning{*this};
};

template <class Session>
class SimpleThinProtocolHandler : public ThinMessageProtocolHandler,
                                  public sigslot::has_slots<SimpleThinProtocolHandler<Session>> {
public:
    static constexpr int64_t kReadTimeoutMs = 60000;

    explicit SimpleThinProtocolHandler(std::shared_ptr<Session> session)
        : ThinMessageProtocolHandler(kReadTimeoutMs)
        , session(std::move(session))
    {
    }
    ~SimpleThinProtocolHandler() override
    {
        sigslot::has_slots<SimpleThinProtocolHandler<Session>>::disconnect_all();
        ThinMessageProtocolHandler::slots().disconnect_all();
    }

    // The connection's first step: the session's output goes to this
    // handler's connection and its input to the session.
    void onStart(laspio::Stream&) override
    {
        auto* owner = static_cast<sigslot::has_slots<SimpleThinProtocolHandler<Session>>*>(this);
        session->messageToSend.connect(owner, [this](const ThinProtocolMessagePtr& m) { sendMessage(m); });
        received.connect(owner, [this](const std::shared_ptr<ThinProtocolMessage>& m) { session->onMessage(*m); });
        onStart();
    }
    virtual void onStart() = 0;

    void sendMessage(const ThinProtocolMessagePtr& message) { writeMessage(message); }

protected:
    std::shared_ptr<Session> session;
};

} // namespace pinned
