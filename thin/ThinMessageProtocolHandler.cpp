#include "thin/ThinMessageProtocolHandler.h"

#include "logging/blog.h"

ThinMessageProtocolHandler::ThinMessageProtocolHandler(int64_t readTimeoutMs)
    : laspio::ProtocolHandler(readTimeoutMs)
    , inProgress_(std::make_shared<ThinProtocolMessage>())
{
}

ThinMessageProtocolHandler::~ThinMessageProtocolHandler()
{
    sigslot::has_slots<ThinMessageProtocolHandler>::disconnect_all();
    laspio::ProtocolHandler::disconnect_all();
    std::string().swap(input_);
    inProgress_.reset();
}

laspio::StepResult ThinMessageProtocolHandler::refuse(const char* why)
{
    BLOG_PRINTF(BC_THIN, BL_ERROR, "Closing connection %s: %s\n", describe().c_str(), why);
    std::string().swap(input_);
    consumed_ = 0;
    finishConnection();
    return laspio::StepCloseConnection;
}

laspio::StepResult ThinMessageProtocolHandler::process(laspio::Stream& stream)
{
    if (stream.readBufferEmpty())
        return laspio::StepWait;
    input_.append(reinterpret_cast<const char*>(stream.readData()), stream.readAvailable());
    stream.consume(stream.readAvailable());

    for (;;) {
        const size_t left = input_.size() - consumed_;
        if (left == 0)
            break;
        const auto* at = reinterpret_cast<const uint8_t*>(input_.data()) + consumed_;
        ThinParseStatus status = ThinParseStatus::NeedMore;
        const size_t n = parseThinMessage(at, left, *inProgress_, &status);
        if (n == 0) {
            if (status == ThinParseStatus::Invalid)
                return refuse("a message header that can never be valid");
            // A whole header whose message could never fit the bound ends the
            // connection now rather than after megabytes of input.
            const size_t h = at[0];
            if (left - 1 >= h) {
                ThinProtocolMessage probe;
                const long p = probe.parseHeaderFields(at + 1, h);
                if (p >= 0 && 1 + h + static_cast<size_t>(p) > kMaxBufferedInput)
                    return refuse("a message larger than the input bound");
            }
            if (left > kMaxBufferedInput)
                return refuse("buffered input beyond the bound");
            break;
        }
        consumed_ += n;
        std::shared_ptr<ThinProtocolMessage> message = std::move(inProgress_);
        inProgress_ = std::make_shared<ThinProtocolMessage>();
        if (blogEnabled(BC_THIN, BL_DBG3))
            blogpp_ostream(BC_THIN, BL_DBG3) << "Deserialized thin protocol message of type " << message->getTypeName()
                                             << " off the wire";
        if (consumed_ == input_.size()) {
            input_.clear();
            consumed_ = 0;
        }
        // A slot that throws leaves the rest unparsed; the loop finishes
        // the connection.
        received.emit(message);
        if (input_.empty())
            break;
    }
    if (consumed_ > 0) {
        input_.erase(0, consumed_);
        consumed_ = 0;
    }
    return laspio::StepWait;
}

void ThinMessageProtocolHandler::writeMessage(const ThinProtocolMessagePtr& message)
{
    if (!message)
        return;
    if (blogEnabled(BC_THIN, BL_DBG3))
        blogpp_ostream(BC_THIN, BL_DBG3) << "Writing thin protocol message of type " << message->getTypeName()
                                         << " to the wire";
    std::string header = writeThinMessageHeader(*message);
    if (header.empty()) {
        BLOG_PRINTF(BC_THIN, BL_ERROR, "Cannot frame thin protocol message of type %s\n", message->getTypeName());
        return;
    }
    queueWrite(header);
    queueWrite(message->getPayload());
}
