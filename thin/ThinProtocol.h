// The protocol engine of one thin connection: sending with transparent
// compression, the compressed envelope on input, pings, the peer's
// translations, environment requests and quit notice, and the atom table.
// Everything else is offered to subscribers with a handled flag.
#pragma once

#include "misc/util/CMutex.h"
#include "misc/util/sigslot.h"
#include "thin/StreamZlib.h"
#include "thin/ThinEnvironment.h"
#include "thin/ThinProtocolAtom.h"
#include "thin/ThinProtocolMessage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ThinProtocol {
public:
    // Largest inner message a compressed envelope may announce.
    static constexpr uint32_t kMaxInflatedSize = 5242879;
    // Payloads up to this size always go out plain.
    static constexpr size_t kCompressAbove = 100;

    ThinProtocol();
    ThinProtocol(const ThinProtocol&) = delete;
    ThinProtocol& operator=(const ThinProtocol&) = delete;
    virtual ~ThinProtocol();

    virtual void hook() {}
    virtual void sendEnvironment(ThinEnvironment id, const std::string& value, bool send,
                                 const std::string& scope) = 0;
    virtual bool onMessage(const ThinProtocolMessage& message);

    void send(const ThinProtocolMessagePtr& message);
    void send(uint32_t type, const std::string& payload, uint32_t requestId = 0, uint32_t responseValue = 0);
    void sendPing();
    void startCompression();
    void setCompressionAllowed(bool allowed) { compressionAllowed_ = allowed; }
    bool isCompressionAllowed() const { return compressionAllowed_; }
    bool hasCodec() const { return codec_ != nullptr; }
    void sendResponse(uint32_t requestId, uint32_t code);
    void flushEnvironment(const std::string& scope);
    bool isHelloSent() const { return helloSent; }

    // Members in construction order (the atom table is built last but
    // connects to messageReceived before anyone else can).
    sigslot::signal<const ThinProtocolMessage&, bool*> messageReceived;
    sigslot::signal<const std::vector<ThinEnvironment>&, const std::string&> environmentChanged;
    sigslot::signal<> environmentUpdated;
    sigslot::signal<ThinProtocolMessagePtr> messageToSend;
    sigslot::signal<const std::string&> quitReceived;
    sigslot::signal<ThinEnvironment, std::string&> environmentNeeded;
    sigslot::signal<long> pongReceived;
    CMutex environmentLock{true};
    std::map<std::string, std::map<ThinEnvironment, std::string>> receivedEnvironment;

protected:
    bool helloSent = false;

    const ThinProtocolAtom& atoms() const { return atoms_; }

private:
    bool onCompressStream(const ThinProtocolMessage& message);
    void emitPlain(const ThinProtocolMessagePtr& message);

    bool compressionAllowed_ = false;
    CMutex sendLock_{true};
    std::unique_ptr<nstv::StreamCodec> codec_;
    sigslot::has_slots<ThinProtocol> slots_;
    ThinProtocolAtom atoms_;
};

// Translation of a text by the peer's table, or the text itself.
std::string thinTranslate(const std::string& text);
