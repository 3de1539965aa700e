/*
 * Authenticates a gateway session by sending the node token as one line and requiring one exact
 * answer line; every failure leaves checkAuth as an exception.
 */
#include "session/COffloadGatewaySessionClient.h"

#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"
#include "session/HandshakeLines.h"

COffloadGatewaySessionClient::COffloadGatewaySessionClient(std::string token, AConfigDB* db,
                                                           gws::GatewaySessionServices* svc)
    : AGatewaySessionClient(kClientType, db, svc, false)
    , nodeToken(std::move(token))
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
}

COffloadGatewaySessionClient::~COffloadGatewaySessionClient() { BLOG_TRACE(BC_GWS, BL_DBG1); }

void COffloadGatewaySessionClient::checkAuth(CTCPSocket& socket)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    const std::string line = nodeToken + "\n";
    int error = 0;
    // Anything short of the full line, newline included, counts as a failed write, since the other
    // side could not recognise a partial token.
    if (socket.write(CTCPSocket::WaitAll, line.data(), static_cast<int>(line.size()), error)
        != static_cast<int>(line.size()))
        throw std::runtime_error("Error Communicating with Server (1sca) - failed to write authentication");
    // The length limit keeps a peer from feeding an endless line. No line at all becomes an empty
    // string, which fails the comparison below like any wrong answer.
    const std::string answer = gws::readBoundedLine(socket, 256).value_or(std::string());
    BLOG_PRINTF(BC_GWS, BL_DBG1, "checkAuth response -- '%s'\n", answer.c_str());
    if (answer != "0 Authenticated")
        throw std::runtime_error("Error Communicating with Server (2sca) - authentication failed");
}
