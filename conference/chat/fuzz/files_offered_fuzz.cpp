// Any values as a received "FilesOffered" into an offer model over a small
// conference; the list only grows, by at most one offer a message, and a
// member's departure marks only open offers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conference/chat/FileOfferModel.h"
#include "conference/tests/conference_test_util.h"
#include "misc/util/CEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One process and conference for the run: the session's router thread is costly to start.
    static conftest::Process* process = [] {
        CEnvironment::SetSiteValue("PRODUCT", "palvero");
        auto* p = new conftest::Process;
        p->join();
        p->conference->getLocalMember()->setValues({{"cap_chat_send_file", "3"}}, false);
        p->addMembers({{"20", "rep"}, {"21", "sdcust"}}, true);
        return p;
    }();
    static ConferenceMemberFilter any = [] {
        ConferenceMemberFilter f;
        f.kind = ConferenceMemberFilter::Any;
        return f;
    }();
    static std::string subChat;
    static FileOfferModel* model = new FileOfferModel(process->conference.get(), &any, &subChat);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    StringMap values = escapedStringToMap(input);
    values["action"] = "FilesOffered";
    values["ckey"] = conftest::kKey;
    const int before = model->getCount();
    process->feed("FileTransfer", values);
    const int after = model->getCount();
    if (after < before || after > before + 1)
        std::abort();
    if (after > before) {
        const FileOffer& offer = *model->getAt(after - 1).offer;
        if (offer.getPaths().size() > static_cast<size_t>(FileOffer::kMaxPaths))
            std::abort();
        model->onMemberLeft(offer.getGsNumber());
        if (model->getAt(after - 1).status != FileOfferModel::kMemberGone)
            std::abort();
    }
    return 0;
}
