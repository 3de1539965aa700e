// Any values as a received "MessageFromConference" into a chat model over a
// small conference; the history only grows, by at most one line a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "conference/chat/ChatContext.h"
#include "conference/chat/ChatMessageModel.h"
#include "conference/tests/conference_test_util.h"
#include "misc/util/CEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One process and conference for the run: the session's router thread is costly to start.
    static conftest::Process* process = [] {
        CEnvironment::SetSiteValue("PRODUCT", "palvero");
        auto* p = new conftest::Process;
        p->join();
        p->conference->getLocalMember()->setValues({{"cap_receive_chat", "3"}}, false);
        p->addMembers({{"20", "rep"}, {"21", "sdcust"}}, true);
        return p;
    }();
    static ChatContext* context = [] {
        auto* c = new ChatContext(process->conference.get(), nullptr, "", false);
        ConferenceMemberFilter any;
        any.kind = ConferenceMemberFilter::Any;
        c->setMemberFilter(any);
        return c;
    }();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    StringMap values = escapedStringToMap(input);
    values["action"] = "MessageFromConference";
    values["ckey"] = conftest::kKey;
    ChatMessageModel& model = *context->getChatModel();
    const int before = model.getCount();
    process->feed("Chat", values);
    if (model.getCount() < before || model.getCount() > before + 1)
        std::abort();
    model.onTypingTimer(nullptr);
    return 0;
}
