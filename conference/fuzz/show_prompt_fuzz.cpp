// Any "ShowPrompt" map: read (elements and their OnClick maps nested), written
// and read again; the second record equals the first but for the writer's
// known losses (Confirm, an unset key, close, zero defaults, empty alts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conference/ConferenceRecords.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const StringMap message = escapedStringToMap(std::string_view(reinterpret_cast<const char*>(data), size));
    ShowPrompt first;
    check(ShowPrompt::readFrom(message, first));
    check(first.getElements().size() <= message.size());
    size_t total = 0;
    for (const auto& e : first.getElements()) {
        total += e.getText().size() > ShowPrompt::kPlainTextLimit ? e.getText().size() : 0;
    }
    StringMap written;
    first.writeTo(written);
    ShowPrompt second;
    ShowPrompt::readFrom(written, second);
    check(second.getRequestAction() == first.getRequestAction() && second.getGsKey() == first.getGsKey());
    check(second.getNotifyMsg() == first.getNotifyMsg() && second.getNotifyTitle() == first.getNotifyTitle());
    check(second.getPriority() == first.getPriority());
    check(second.getDecisionLevel() == (first.getDecisionLevel() == ShowPrompt::Critical ? ShowPrompt::Critical
                                                                                        : ShowPrompt::Normal));
    check(second.getConferenceKey() == ConferenceKey(first.getConferenceKey().toString()));
    check(second.getGsNumber() == first.getGsNumber());
    check(second.getTitle() == first.getTitle() && second.getId() == first.getId());
    check(second.getElements().size() == first.getElements().size());
    // Long texts come back compressed; within the prompt's bound they all fit again.
    const bool fits = total <= ShowPrompt::kMaxPromptText;
    for (size_t i = 0; i < first.getElements().size(); ++i) {
        const auto& a = first.getElements()[i];
        const auto& b = second.getElements()[i];
        if (fits && a.getText().size() <= ShowPrompt::kMaxElementText)
            check(a.getText() == b.getText());
        check(b.hasAlt() == (a.hasAlt() && !a.getAlt().empty()));
        if (b.hasAlt())
            check(a.getAlt() == b.getAlt());
        check(a.hasOnClick() == b.hasOnClick());
        if (!a.hasOnClick())
            continue;
        const auto& x = *a.getOnClick();
        const auto& y = *b.getOnClick();
        const bool addressWritten = x.responseAddress.routerID != 0 && x.responseAddress.handlerID != 0;
        check(y.responseAddress == (addressWritten ? x.responseAddress : mrs::RAddress()));
        check(y.response == x.response && y.userData == x.userData);
        check(y.defaultSeconds == x.defaultSeconds && y.hasDefault == (x.defaultSeconds != 0));
        check(!y.close && y.noDisable == x.noDisable);
        // The OnClick and element readers on their own text.
        std::string text;
        x.writeTo(text);
        ShowPrompt::PromptElement::OnClick again;
        ShowPrompt::PromptElement::OnClick::readFrom(text, again);
        check(again.response == x.response);
    }
    return 0;
}
