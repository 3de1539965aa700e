// The command filter fed arbitrary input. The output bytes cut into pieces
// at points the input chooses give the same screen as in one piece; and
// patterns and screens from the input go through checkLine, which throws
// nothing (only the constructor may refuse a pattern), also with the hub's
// record of typed keys (with the pty's modes) and a window size of the
// input's choosing.
//
// Input: prompt patterns, 0x01, command patterns (patterns split at 0x02),
// 0x01, then the shell output. Without two 0x01 bytes it is all output.
#include "remote_shell/ShellCommandFilter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> out;
    if (text.empty())
        return out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\x02', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

void sameScreen(const std::string& output)
{
    ShellCommandFilter whole({}, {}, false);
    ShellCommandFilter pieces({}, {}, false);
    whole.receiveShellOutput(output.data(), output.size());
    // Cut after every byte whose low bits say so.
    size_t start = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        if ((static_cast<unsigned char>(output[i]) & 3) == 1 || i + 1 == output.size()) {
            pieces.receiveShellOutput(output.data() + start, i + 1 - start);
            start = i + 1;
        }
    }
    const auto a = whole.currentScreen().image();
    const auto b = pieces.currentScreen().image();
    if (a.size() != b.size() || whole.pendingByteCount() != pieces.pendingByteCount())
        std::abort();
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].character != b[i].character)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\x01');
    const size_t second = first == std::string::npos ? std::string::npos : input.find('\x01', first + 1);
    if (second == std::string::npos) {
        sameScreen(input);
        return 0;
    }
    const std::string output = input.substr(second + 1);
    sameScreen(output);
    std::unique_ptr<ShellCommandFilter> filter;
    try {
        filter = std::make_unique<ShellCommandFilter>(split(input.substr(0, first)),
                                                      split(input.substr(first + 1, second - first - 1)),
                                                      (size & 1) != 0);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind("*** Error in filtering pattern for ", 0) != 0)
            std::abort();
        return 0;
    }
    filter->receiveShellOutput(output.data(), output.size());
    if ((size & 4) != 0) {
        // The hub's record, the output taken as typed keys in two halves
        // with the pty's modes of the input's choosing (the reading may
        // wait for a prompt between them), and a window size from the
        // output's first bytes, then the output again.
        filter->followTypedKeys();
        const ShellCommandFilter::KeyReading modes{(size & 8) != 0, 0x7f, 0x15, (size & 16) != 0 ? 0x03 : 0x01,
                                                   (size & 32) != 0 ? 0x03 : -1, (size & 128) == 0};
        const std::string_view keys(output);
        filter->keysTyped(keys.substr(0, keys.size() / 2), filter->keyReading(modes));
        filter->keysTyped(keys.substr(keys.size() / 2), filter->keyReading(modes));
        const int lines = 1 + static_cast<unsigned char>(output.empty() ? 0 : output[0]) % 60;
        const int columns = 1 + static_cast<unsigned char>(output.size() > 1 ? output[1] : 0) % 200;
        if (!filter->resize(lines, columns))
            std::abort();
        filter->receiveShellOutput(output.data(), output.size());
        const TEScreen& screen = filter->currentScreen();
        if (screen.lines() != lines || screen.columns() != columns || screen.cursorY() >= lines ||
            screen.cursorX() > columns)
            std::abort();
        filter->showsTypedLine();
    }
    if ((size & 2) != 0)
        filter->keysTyped();
    // With the kernel or an editor reading at the line end.
    filter->checkLine((size & 64) != 0);
    filter->atEmptyPrompt((size & 64) != 0);
    return 0;
}
