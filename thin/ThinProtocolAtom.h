// The per-session table of atoms: texts the peer assigns to one-byte
// indices with thinControlSetAtom so that later messages carry the index.
#pragma once

#include "misc/util/CMutex.h"
#include "misc/util/sigslot.h"

#include <cstdint>
#include <string>

class ThinProtocol;
class ThinProtocolMessage;

class ThinProtocolAtom : public sigslot::has_slots<ThinProtocolAtom> {
public:
    explicit ThinProtocolAtom(ThinProtocol& owner);
    ~ThinProtocolAtom() override;

    void onMessage(const ThinProtocolMessage& message, bool* handled);
    std::string get(uint8_t index) const;

private:
    mutable CMutex lock_{true};
    ThinProtocol& owner_;
    std::string values_[256];
};
