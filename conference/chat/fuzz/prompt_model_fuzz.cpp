// Any values as a "ShowPrompt", a "CancelShowPrompt", a timeout (from this
// process's router or from elsewhere) or an answer into a prompt model over
// a small conference. The prompts only grow, by at most one a message; an
// answered prompt keeps its answer and a closed one stays closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "conference/chat/ShowPromptModel.h"
#include "conference/chat/tests/prompt_test_util.h"
#include "misc/util/string_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static prompttest::PromptProcess* process = [] {
        auto* p = new prompttest::PromptProcess;
        p->join();
        return p;
    }();
    static ShowPromptModel* model = nullptr;
    // A fresh model now and then keeps each run's checks short.
    if (model == nullptr || model->getCount() > 64) {
        delete model;
        model = new ShowPromptModel(process->conference.get());
    }
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    StringMap values = escapedStringToMap(input);
    std::vector<std::pair<int32_t, bool>> before;
    for (int i = 0; i < model->getCount(); ++i)
        before.emplace_back(model->getAt(i).answer, model->getAt(i).disabled);
    switch (data[0] % 5) {
    case 0:
        values["action"] = "ShowPrompt";
        values["gskey"] = conftest::kGskey;
        values["ckey"] = conftest::kKey;
        process->feed("Prompt", values);
        break;
    case 1:
        values["action"] = "CancelShowPrompt";
        values["gskey"] = conftest::kGskey;
        values["ckey"] = conftest::kKey;
        process->feed("Prompt", values);
        break;
    case 2:
    case 3:
        values["action"] = "ShowPromptTimeout";
        values["gskey"] = conftest::kGskey;
        values["modelId"] = std::to_string(model->getModelId());
        process->feed("LocalService", values, data[0] % 5 == 2 ? mrs::RAddress(1, 1, 0) : mrs::RAddress(1, 4096, 16));
        break;
    default:
        model->answerPrompt(static_cast<int32_t>(stringToLong(values["index"])),
                            static_cast<int32_t>(stringToLong(values["answer"])),
                            static_cast<uint64_t>(stringToLong(values["element"])));
        break;
    }
    if (model->getCount() < static_cast<int>(before.size()) || model->getCount() > static_cast<int>(before.size()) + 1)
        std::abort();
    for (size_t i = 0; i < before.size(); ++i) {
        const PromptItem& item = model->getAt(static_cast<int>(i));
        if ((before[i].first != 0 && item.answer != before[i].first) || (before[i].second && !item.disabled))
            std::abort();
    }
    return 0;
}
