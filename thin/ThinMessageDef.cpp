#include "thin/ThinMessageDef.h"

ThinProtocolMessageGroupReceiver::ThinProtocolMessageGroupReceiver(ThinProtocol& protocol)
    : protocol_(protocol)
{
    protocol_.messageReceived.connect(this, &ThinProtocolMessageGroupReceiver::onProtocolMessage);
}

ThinProtocolMessageGroupReceiver::~ThinProtocolMessageGroupReceiver()
{
    disconnect_all();
    signals_.clear();
}

void ThinProtocolMessageGroupReceiver::registerSignal(ThinProtocolMessageSignalBase& signal)
{
    signals_[signal.messageType()] = &signal;
}

void ThinProtocolMessageGroupReceiver::onProtocolMessage(const ThinProtocolMessage& message, bool* handled)
{
    if (*handled)
        return;
    auto it = signals_.find(message.getType());
    if (it == signals_.end())
        return;
    *handled = true;
    it->second->handleMessage(message);
}
