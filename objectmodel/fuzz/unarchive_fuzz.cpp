// Archive readers over arbitrary text and binary archives.
#include "objectmodel/Actor.h"
#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/PinnedClientConfig.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// What was read archives to a text that reads back and archives the same.
// The one text that may not read back is a mask left bound but empty, which
// archives as an empty map that reading refuses by design.
template <class T>
void readRecord(const std::string& text)
{
    std::string first;
    try {
        T record;
        wire::readRecordArchive(text, record);
        first = wire::recordArchive(record);
    } catch (const std::runtime_error&) {
        return;
    }
    try {
        T again;
        wire::readRecordArchive(first, again);
        if (wire::recordArchive(again) != first)
            std::abort();
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).find(" -- found no relation between serialized AttributeSet") == std::string::npos
            || first.find("|[0|]") == std::string::npos)
            std::abort();
    }
}

// Walks a binary body with every primitive reader in turn.
void readPrimitives(const std::string& text)
{
    try {
        dato::ar::Unarchiver u(text);
        for (int guard = 0; guard < 4096 && !u.atEnd(); ++guard) {
            const size_t before = u.position();
            bool b;
            uint8_t c;
            int32_t i;
            uint32_t ui;
            int64_t l;
            uint64_t s;
            std::string str;
            switch (guard % 7) {
            case 0: u.isDelimited() ? u.readDelimitedBool(b, '|') : u.readBinaryBool(b); break;
            case 1: u.isDelimited() ? u.readDelimitedUInt8(c, '|') : u.readBinaryUInt8(c); break;
            case 2: u.isDelimited() ? u.readDelimitedInt32(i, '|') : u.readBinaryInt32(i); break;
            case 3: u.isDelimited() ? u.readDelimitedUInt32(ui, '|') : u.readBinaryUInt32(ui); break;
            case 4: u.isDelimited() ? u.readDelimitedInt64(l, '|') : u.readBinaryInt64(l); break;
            case 5: u.isDelimited() ? u.readDelimitedSize(s, '=') : u.readBinarySize(s); break;
            default: u.isDelimited() ? u.readDelimitedString(str, '|') : u.readBinaryString(str); break;
            }
            if (u.position() == before)
                u.readByte(c);
        }
        dato::mo::AttributeSetBase mask;
        mask.readFromArchive(u, dato::mo::kNoClassId);
    } catch (const dato::ar::UnarchiveError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    readRecord<wire::PinnedClient>(text);
    readRecord<wire::PinnedClientConfig>(text);
    readRecord<wire::PinnedClientDeployTimeInfo>(text);
    readRecord<wire::SpawnPinnedClientSupportSessionDetails>(text);
    readRecord<dato::io::Actor>(text);
    readPrimitives(text);
    try {
        dato::ar::Unarchiver u(text);
        dato::mo::AttributeSetBase mask;
        mask.readFromArchive(u, dato::mo::kNoClassId);
        mask.toString();
    } catch (const dato::ar::UnarchiveError&) {
    }
    return 0;
}
