#include "filetransfer/FileTransferDispatch.h"

#include <algorithm>
#include <cctype>

#include "filetransfer/CFileTransferService.h"
#include "logging/blog.h"
#include "session/CDispatcher.h"

namespace file_transfer {

bool carriesToken(const StringMap& values)
{
    static const std::string ending = "token";
    for (const auto& [key, value] : values) {
        if (value.empty() || key.size() < ending.size())
            continue;
        const bool match = std::equal(ending.begin(), ending.end(), key.end() - static_cast<long>(ending.size()),
                                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
        if (match)
            return true;
    }
    return false;
}

bool dispatchToFileTransferService(message_dispatcher::CDispatcher& dispatcher, const StringMap& request)
{
    const bool queued = dispatcher.asyncDispatch(CFileTransferService::kServiceName, request, kDispatchTimeoutMs,
                                                 !carriesToken(request));
    if (!queued)
        BLOG_PRINTF(BC_FT, BL_ERROR, "Failed to dispatch message");
    return queued;
}

bool dispatchToFileTransferServiceAndWait(message_dispatcher::CDispatcher& dispatcher, StringMap request,
                                          StringMap& answer)
{
    std::string service;
    const bool loggable = !carriesToken(request);
    const bool answered = dispatcher.dispatchAndWaitForResponse(CFileTransferService::kServiceName, request, service,
                                                                answer, kAnswerTimeoutMs, loggable);
    if (!answered)
        BLOG_PRINTF(BC_FT, BL_ERROR, "Failed to dispatch message and wait for response");
    return answered;
}

std::string requestAnonymousShare(message_dispatcher::CDispatcher& dispatcher, const std::string& serviceName,
                                  const std::vector<CPath>& paths, int32_t lifetimeSeconds,
                                  const std::string& downloadToken)
{
    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const CPath& p : paths)
        texts.push_back(p.getPath());
    StringMap request{{"action", "ShareFilesAnonymously"},
                      {"ftsName", serviceName},
                      {"expire", std::to_string(lifetimeSeconds)},
                      {"paths", joinEscaped(texts, ';')}};
    if (!downloadToken.empty())
        request["downloadToken"] = downloadToken;
    StringMap answer;
    dispatchToFileTransferServiceAndWait(dispatcher, request, answer);
    const auto action = answer.find("action");
    if (action != answer.end() && action->second == "FilesSharedAnonymously") {
        const auto token = answer.find("downloadToken");
        return token == answer.end() ? std::string() : token->second;
    }
    BLOG_PRINTF(BC_FT, BL_ERROR, "unexpected action in response to ShareFilesAnonymously [%s]\n",
                action == answer.end() ? "" : action->second.c_str());
    return std::string();
}

}  // namespace file_transfer
