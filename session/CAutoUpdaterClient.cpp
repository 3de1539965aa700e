#include "session/CAutoUpdaterClient.h"

#include "config/AConfigDB.h"
#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/CEnvironment.h"
#include "security/crypto.h"

namespace {

// A failed write shows in the handshake's next read, which fails with its own text.
void writeAll(CTCPSocket& socket, const std::string& text)
{
    int error = 0;
    socket.write(CTCPSocket::WaitAll, text.data(), static_cast<int>(text.size()), error);
}

}  // namespace

OmniraVersion CAutoUpdaterClient::getClientVersion(const AConfigDB* configDB)
{
    if (configDB == nullptr)
        return OmniraVersion();
    return OmniraVersion(configDB->readValue("build_version"), configDB->readValue("build_revision"),
                         configDB->readValue("build_date"));
}

bool CAutoUpdaterClient::clientVersionMatchesServerVersion(const OmniraVersion& server, const OmniraVersion& client,
                                                           const StringMap& patches)
{
    BLOG_TRACE(BC_AUTO_UPDATER, BL_DBG1);
    return !shouldUpgrade(server, client, patches, CEnvironment::GetPlatformId());
}

std::string CAutoUpdaterClient::primaryHash(const OmniraVersion& client, const std::string& company)
{
    return client.digestWith(company);
}

std::string CAutoUpdaterClient::patchHash(const OmniraVersion& client, const std::string& company)
{
    const std::string input = client.revision() + ";;" + company;
    return crypto::util::toHex(crypto::hash::sha512(crypto::hash::getEngine(), input.data(), input.size()));
}

bool CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(const AConfigDB* configDB,
                                                                   const std::string& serverPrimary,
                                                                   const std::vector<std::string>& patchHashes)
{
    BLOG_TRACE(BC_AUTO_UPDATER, BL_DBG1);
    const OmniraVersion client = getClientVersion(configDB);
    const std::string company = CEnvironment::GetSiteValue("COMPANY");
    const std::string primary = primaryHash(client, company);
    if (primary == serverPrimary) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_DBG1, "Matched primary version hash.");
        return true;
    }
    BLOG_PRINTF(BC_AUTO_UPDATER, BL_WARNING, "Primary Hash stirngs didn't match. Checking on patch strings!");
    const std::string patch = patchHash(client, company);
    for (const auto& hash : patchHashes) {
        if (hash == patch) {
            BLOG_PRINTF(BC_AUTO_UPDATER, BL_DBG1, "Matched patch hash [%s]", hash.c_str());
            return true;
        }
    }
    if (blogEnabled(BC_AUTO_UPDATER, BL_NOTICE)) {
        const std::string list = joinEscaped(patchHashes, ';');
        blogPrintf(BC_AUTO_UPDATER, BL_NOTICE,
                   "Build versions did not match [%s]!=[%s] and no patch revisions matched from [%s]",
                   primary.c_str(), serverPrimary.c_str(), list.c_str());
    }
    return false;
}

void CAutoUpdaterClient::performAutoUpdateProtocol(CAutoUpdaterClient* updater, CTCPSocket& socket,
                                                   const OmniraVersion&, const StringMap&, CTimeoutSocketThread*)
{
    // This client never updates itself through a gateway session; an updater
    // object only ever appears through the pinned client's own exchange.
    if (updater == nullptr)
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_NOTICE, "no auto-updater has been set\n");
    writeAll(socket, "good\n");
}

void CAutoUpdaterClient::performPostAuthProtocol(CAutoUpdaterClient*, CTCPSocket& socket)
{
    writeAll(socket, "no update token needed\n");
}
