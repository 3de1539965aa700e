// Unpacking every field kind: single-kind definitions and one of all eight,
// plus the kinds read one after another in an order the input chooses.
#include "thin/ThinMessageDef.h"
#include "thin/ThinProtocolClient.h"

namespace {

// Builds a fresh definition for each call, so no unpacked values carry over from one to the next.
// The result of unpack is dropped: malformed input is expected here, and the run looks for crashes
// rather than wrong values.
template <class Def>
void unpackWith(ThinProtocol& p, const ThinProtocolMessage& m)
{
    Def def(p);
    def.unpack(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ThinProtocolClient client;
    // The whole input becomes the payload, and the message has the same number as every definition
    // below, so all of them are given the same bytes.
    ThinProtocolMessage m(17825893, 0, 0, std::string(reinterpret_cast<const char*>(data), size));
    unpackWith<ThinProtocolMessageDef1<ThinProtocolMsg(17825893), ThinString>>(client, m);
    unpackWith<ThinProtocolMessageDef1<ThinProtocolMsg(17825893), ThinU32>>(client, m);
    unpackWith<ThinProtocolMessageDef1<ThinProtocolMsg(17825893), ThinBoolean>>(client, m);
    unpackWith<ThinProtocolMessageDef1<ThinProtocolMsg(17825893), ThinClocksSec>>(client, m);
    unpackWith<ThinProtocolMessageDef1<ThinProtocolMsg(17825893), ThinJSON>>(client, m);
    unpackWith<ThinProtocolMessageDef1<ThinProtocolMsg(17825893), ThinSensitiveString>>(client, m);
    unpackWith<ThinProtocolMessageDef1<ThinProtocolMsg(17825893), ThinQuietMode>>(client, m);
    unpackWith<ThinProtocolMessageDef2<ThinProtocolMsg(17825893), ThinString, ThinProtocolAdditionMarker<ThinJSON>>>(
        client, m);
    unpackWith<ThinProtocolMessageDef8<ThinProtocolMsg(17825893), ThinString, ThinU32, ThinBoolean, ThinClocksSec,
                                       ThinJSON, ThinSensitiveString, ThinQuietMode,
                                       ThinProtocolAdditionMarker<ThinString>>>(client, m);
    unpackWith<ThinProtocolMessageDef0<ThinProtocolMsg(17825893)>>(client, m);

    // Kinds in an order taken from the input's own bytes.
    WireProtocol r(data, size);
    // Null stands for the first byte. The kind bytes and the values share this one cursor, so a
    // value's length decides which byte picks the next kind.
    WireProtocol::Cursor c = nullptr;
    uint8_t kind = 0;
    bool ok = true;
    // Each round uses up at least the kind byte, so the loop ends when the input runs out, if no
    // failed read stops it sooner.
    while (ok && r.readU8(c, kind)) {
        // A kind byte of 10 gives 10 % 8 = 2 and reads a boolean; the default case is reached by
        // remainder 7.
        switch (kind % 8) {
        case 0: { std::string v; ok = ThinString::read(r, c, v); break; }
        case 1: { uint32_t v; ok = ThinU32::read(r, c, v); break; }
        case 2: { bool v; ok = ThinBoolean::read(r, c, v); break; }
        case 3: { clocks::Sec v; ok = ThinClocksSec::read(r, c, v); break; }
        case 4: {
            nlohmann::json v;
            ok = ThinJSON::read(r, c, v);
            if (ok) {
                // What was read writes back.
                WireProtocol w;
                std::string line;
                // Both calls run on a value that came from the input. Neither the log text nor the
                // written bytes are compared with anything.
                ThinJSON::log(line, v);
                (void)ThinJSON::write(w, v);
            }
            break;
        }
        case 5: { std::string v; ok = ThinSensitiveString::read(r, c, v); break; }
        case 6: { QuietMode v; ok = ThinQuietMode::read(r, c, v); break; }
        default: { std::string v; ok = ThinProtocolAdditionMarker<ThinString>::read(r, c, v); break; }
        }
    }
    return 0;
}
