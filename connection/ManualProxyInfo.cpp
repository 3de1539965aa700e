#include "connection/ManualProxyInfo.h"

#include "connection/ProxyConfig.h"

std::string ManualProxyInfo::toUri() const
{
    if (kind == kNone)
        return std::string();
    net::HostPortPair hostPort;
    hostPort.setHost(host);
    hostPort.port = port;
    return net::ProxySpec(static_cast<int>(kind), hostPort).toURI();
}

bool ManualProxyInfo::parseUri(const std::string& uri)
{
    const net::ProxySpec proxy = net::ProxySpec::fromURI(uri, net::ProxySpec::kHttp);
    if (!proxy.isValid()) {
        kind = kNone;
        return false;
    }
    kind = static_cast<Kind>(proxy.scheme);
    if (!proxy.isDirect()) {
        host = proxy.hostPort.host;
        port = proxy.hostPort.port;
    }
    return true;
}
