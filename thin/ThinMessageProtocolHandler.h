// Carries thin messages over a loop connection: cuts whole messages out of
// the input and announces each, and frames outgoing messages onto the
// connection's stream. Knows nothing of message meanings. Loop thread only.
#pragma once

#include "misc/util/sigslot.h"
#include "thin/ThinProtocolMessage.h"
#include "thin/laspio/Connection.h"

#include <cstddef>
#include <memory>
#include <string>

class ThinMessageProtocolHandler : public sigslot::has_slots<ThinMessageProtocolHandler>,
                                   public laspio::ProtocolHandler {
public:
    // Input that may be buffered for one message: the largest message a
    // compressed envelope may announce, with room for an incompressible
    // segment and its header.
    static constexpr size_t kMaxBufferedInput = 8u * 1024u * 1024u;

    explicit ThinMessageProtocolHandler(int64_t readTimeoutMs);
    ~ThinMessageProtocolHandler() override;

    laspio::StepResult process(laspio::Stream& stream) override;
    // Queues the header and the payload; they leave at the next step.
    void writeMessage(const ThinProtocolMessagePtr& message);

    // The receiver to own connections that live as long as this handler
    // (the class has two receiver bases, so its pointer alone is ambiguous).
    sigslot::has_slots<ThinMessageProtocolHandler>& slots() { return *this; }
    size_t bufferedInput() const { return input_.size() - consumed_; }

    sigslot::signal<std::shared_ptr<ThinProtocolMessage>> received;

private:
    laspio::StepResult refuse(const char* why);

    std::shared_ptr<ThinProtocolMessage> inProgress_;
    std::string input_;
    size_t consumed_ = 0;
};
