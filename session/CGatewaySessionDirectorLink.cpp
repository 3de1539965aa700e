/*
 * Both calls end in the session client's own blocking request; they differ only in which session
 * carries it. The node variant compares the wanted node ID with that of session_'s brain and asks
 * nodeSession_ for any other node, while the brain variant stays on session_.
 */
#include "session/CGatewaySessionDirectorLink.h"

#include "logging/blog.h"

bool CGatewaySessionDirectorLink::sendMessageToNodeBrainAndWaitForResponse(
    const security::AuthAddress& node, const std::string& service, const StringMap& request,
    std::string& replyService, StringMap& reply, int timeoutMs, bool checkSessionKey)
{
    AGatewaySessionClient* target = nullptr;
    // Declared outside the branches so that it lives until the function returns: what nodeSession_
    // locked stays held through the whole wait for the reply.
    CRWMutexLocker holder;
    if (static_cast<uint32_t>(node.node) == session_.getBrainAddress().nodeID)
        target = &session_;
    else if (nodeSession_)
        target = nodeSession_(node.node, holder);
    // Still null when the lookup found no session or no lookup was given; replyService and reply
    // are then left untouched.
    if (target == nullptr) {
        BLOG_PRINTF(BC_GWS, BL_ERROR, "cluster node send failed -- gws was null\n");
        return false;
    }
    StringMap copy = request;
    return target->sendMessageToBrainAndWaitForResponse(service, copy, replyService, reply, timeoutMs,
                                                        checkSessionKey, true);
}

bool CGatewaySessionDirectorLink::sendMessageToBrainAndWaitForResponse(const std::string& service,
                                                                       const StringMap& request,
                                                                       std::string& replyService, StringMap& reply,
                                                                       int timeoutMs, bool checkSessionKey)
{
    StringMap copy = request;
    return session_.sendMessageToBrainAndWaitForResponse(service, copy, replyService, reply, timeoutMs,
                                                         checkSessionKey, true);
}
