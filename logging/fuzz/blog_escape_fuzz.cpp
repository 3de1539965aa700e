// Any text a peer sends reaches the log core's escape: whatever it holds,
// the line that comes out has no control byte before its one line end, no
// C1 control, no display-reordering control or line separator and no byte
// outside UTF-8, fits the room it was given, and is
// the text itself when nothing needed escaping. The first input byte picks
// the room. The same text as the program's name, as the prefix shows it:
// clean, without a blank, within its room, and read back through its
// escapes the text itself, or cut only where the next piece did not fit.
#include "logging/BlogCore.h"
#include "logging/BlogMessage.h"
#include "misc/util/tests/forged_log_lines.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// True when every piece of the body is printable ASCII or a valid UTF-8
// sequence other than one a viewer acts on.
bool clean(const std::string& body)
{
    for (size_t i = 0; i < body.size();) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                return false;
            ++i;
            continue;
        }
        const size_t length = zvtest::utf8SequenceLength(body, i);
        if (length == 0 || zvtest::actedOnByViewers(body, i, length))
            return false;
        i += length;
    }
    return true;
}

std::string escaped(const std::string& text, size_t limit)
{
    char buffer[BlogMessage::kBufferSize];
    BlogMessage message(buffer, sizeof(buffer));
    memcpy(message.text(), text.data(), text.size());
    message.textLength = static_cast<int32_t>(text.size());
    blogEscapeControlBytes(message, limit);
    return std::string(message.text(), static_cast<size_t>(message.textLength));
}

// The program's name as the prefix shows it, read back; false when an
// escape in it is not one of the name's own.
bool readBack(const std::string& shown, std::string& name)
{
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            name += shown[i];
            continue;
        }
        if (i + 1 >= shown.size())
            return false;
        const char k = shown[i + 1];
        if (k == 'n' || k == 'r' || k == 't') {
            name += k == 'n' ? '\n' : k == 'r' ? '\r' : '\t';
            ++i;
        } else if (k == 'x' && i + 3 < shown.size() && hex(shown[i + 2]) && hex(shown[i + 3])) {
            name += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

void checkProgramName(const std::string& text, size_t limit)
{
    const std::string shown = blogEscapedProgramName(text, limit);
    std::string name;
    if (shown.size() > limit || shown.find(' ') != std::string::npos || !clean(shown) || !readBack(shown, name))
        std::abort();
    if (text.compare(0, name.size(), name) != 0)
        std::abort();
    // Cut only for room: a piece shows in at most 16 bytes.
    if (name.size() < text.size() && shown.size() + 16 <= limit)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    char probe[BlogMessage::kBufferSize];
    const size_t room = static_cast<size_t>(BlogMessage(probe, sizeof(probe)).textRoom());
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (text.size() > room)
        text.resize(room);
    checkProgramName(text, data[0]);
    const size_t limit = text.size() + data[0] % 16 < room ? text.size() + data[0] % 16 : room;
    const std::string out = escaped(text, limit < 2 ? 2 : limit);
    const bool lineEnd = text.back() == '\n';
    const std::string body = lineEnd ? text.substr(0, text.size() - 1) : text;
    if (clean(body)) {
        if (out != text)
            std::abort();
        return 0;
    }
    // Escaped: within the room, the text's line end kept (a cut for room
    // adds one), nothing left to escape, and a second escape keeps it.
    const bool outEnd = !out.empty() && out.back() == '\n';
    if (out.size() > limit || (lineEnd && !outEnd) || !clean(outEnd ? out.substr(0, out.size() - 1) : out))
        std::abort();
    if (escaped(out, limit) != out)
        std::abort();
    return 0;
}
