// Any text through the link markup: the tags added are the only change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conference/chat/ChatMessageModel.h"

namespace {

void eraseAll(std::string& text, const std::string& what)
{
    for (size_t at; (at = text.find(what)) != std::string::npos;)
        text.erase(at, what.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string out = markupLinks(text);
    if (text.find("[url]") != std::string::npos || text.find("[openurl]") != std::string::npos) {
        if (out != text)
            std::abort();
        return 0;
    }
    if (text.find("[/url]") != std::string::npos || text.find("http://www.") != std::string::npos)
        return 0;
    // Without tags of its own, taking the added ones out gives the text back
    // (with "http://" before each "www." link).
    std::string back = out;
    eraseAll(back, "[url]");
    eraseAll(back, "[/url]");
    std::string expected = text;
    size_t pos = 0;
    std::string rebuilt;
    (void)pos;
    for (size_t at = 0; at < back.size();) {
        if (back.compare(at, 11, "http://www.") == 0) {
            at += 7;
            continue;
        }
        rebuilt += back[at++];
    }
    if (rebuilt != expected)
        std::abort();
    return 0;
}
