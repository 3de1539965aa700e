#include "security/ClientAuthMessage.h"

#include "logging/blog.h"

#include <stdexcept>

void CClientAuthMessageOptions::addTo(StringMap& message) const
{
    CAuthMessageOptions::addTo(message);
    if (!gsNumber_.empty())
        message["gsn"] = gsNumber_;
    if (!conferenceKey_.empty())
        message["ckey"] = conferenceKey_;
}

std::string CClientAuthMessageOptions::getMasterGSNumberForAddress(const security::AuthAddress& from,
                                                                   security::IDirectorLink* client)
{
    if (!client) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "request for gsnumber to cluster failed\n");
        return std::string();
    }
    StringMap request;
    request["action"] = "GetMasterGSNumberForAddress";
    request["gskey"] = client->gatewaySessionKey();
    request["their_address"] = from.toString();
    std::string replyService;
    StringMap reply;
    if (!client->sendMessageToNodeBrainAndWaitForResponse(from, "Director", request, replyService, reply, 120000, true)) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "request for gsnumber to cluster failed\n");
        return std::string();
    }
    auto it = reply.find("their_master_gsnumber");
    return it == reply.end() ? std::string() : it->second;
}

bool CClientAuthMessageOptions::verify(StringMap& message, const security::AuthAddress* from,
                                       security::IDirectorLink* client, std::string* memberNumber)
{
    if (memberNumber)
        memberNumber->clear();
    std::string mgsn;
    if (!CAuthMessageOptions::verify(message))
        return false;
    bool given = from && from->given();
    auto gsn = message.find("gsn");
    if (gsn != message.end() && !gsn->second.empty()) {
        if (!given) {
            BLOG_PRINTF(BC_NONE, BL_ERROR,
                        "verify failed -- the message required validating a gws, but no from address was given\n");
            return false;
        }
        mgsn = getMasterGSNumberForAddress(*from, client);
        if (mgsn != gsn->second) {
            BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- gsn mismatch (mgsn: %s)\n", mgsn.c_str());
            return false;
        }
    }
    auto ckey = message.find("ckey");
    if (ckey != message.end() && !ckey->second.empty()) {
        if (!given) {
            BLOG_PRINTF(BC_NONE, BL_ERROR,
                        "verify failed -- the message required validating conference membership, but no from address was given\n");
            return false;
        }
        if (mgsn.empty()) {
            mgsn = getMasterGSNumberForAddress(*from, client);
            if (mgsn.empty()) {
                BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- gsn returned blank\n");
                return false;
            }
        }
        StringMap request;
        request["action"] = "IsGSNumberWithinConference";
        request["gskey"] = client->gatewaySessionKey();
        request["ckey"] = ckey->second;
        request["their_gsnumber"] = mgsn;
        std::string replyService;
        StringMap reply;
        bool ok = client->sendMessageToBrainAndWaitForResponse("Director", request, replyService, reply, 10000, true) &&
                  reply["action"] == "GSNumberIsWithinConference" && reply["result"] == "1";
        if (!ok) {
            BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- conference membership (mgsn: %s)\n", mgsn.c_str());
            return false;
        }
    }
    if (memberNumber)
        *memberNumber = mgsn;
    return true;
}

std::string CClientAuthMessageManager::generate(const std::string& body, const CClientAuthMessageOptions& options)
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    std::string key = getOrCreateKey(options.tag());
    if (key.empty())
        throw std::runtime_error("failed to generate -- failed to get a key for tag: '" + options.tag() + "'");
    return generateWithKey(key, body, options);
}

bool CClientAuthMessageManager::verify(const std::string& token, const security::AuthAddress* from, std::string* body,
                                       std::string* memberNumber)
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    if (body)
        body->clear();
    if (memberNumber)
        memberNumber->clear();
    if (token.empty()) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- message was empty\n");
        return false;
    }
    StringMap outer;
    escapedStringToMap(token, outer);
    // The token itself is not logged: it is a bearer credential.
    if (!verifyMAC(outer["msg"], outer["mac"], outer["tag"])) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed (am: tag '%s')\n", outer["tag"].c_str());
        return false;
    }
    StringMap inner;
    escapedStringToMap(outer["msg"], inner);
    if (!CClientAuthMessageOptions::verify(inner, from, client_, memberNumber)) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed (am: tag '%s')\n", outer["tag"].c_str());
        return false;
    }
    if (body)
        *body = inner["body"];
    return true;
}

bool CClientAuthMessageManager::verify(const std::string& token, const std::string& tag,
                                       const security::AuthAddress* from, std::string* body, std::string* memberNumber)
{
    if (body)
        body->clear();
    if (memberNumber)
        memberNumber->clear();
    StringMap outer;
    escapedStringToMap(token, outer);
    if (outer["tag"] != tag) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "verify failed -- a token of tag '%s' where '%s' was wanted\n",
                    outer["tag"].c_str(), tag.c_str());
        return false;
    }
    return verify(token, from, body, memberNumber);
}
