#include "thin/ThinProtocolAtom.h"

#include "thin/ThinProtocol.h"
#include "thin/WireProtocol.h"

ThinProtocolAtom::ThinProtocolAtom(ThinProtocol& owner)
    : owner_(owner)
{
    owner_.messageReceived.connect(this, &ThinProtocolAtom::onMessage);
}

ThinProtocolAtom::~ThinProtocolAtom()
{
    disconnect_all();
}

void ThinProtocolAtom::onMessage(const ThinProtocolMessage& message, bool* handled)
{
    if (*handled)
        return;
    *handled = true;
    if (message.getType() != thinControlSetAtom) {
        *handled = false;
        return;
    }
    const std::string& payload = message.getPayload();
    WireProtocol r(payload.data(), payload.size());
    WireProtocol::Cursor c = nullptr;
    uint8_t index = 0;
    WireProtocol::View text;
    if (!r.readU8(c, index) || !r.readBlob(c, text))
        return;
    CMutexLocker locker(lock_);
    values_[index] = text.toString();
}

std::string ThinProtocolAtom::get(uint8_t index) const
{
    CMutexLocker locker(lock_);
    return values_[index];
}
