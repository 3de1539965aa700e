#include "connection/ManualProxyInfo.h"

#include "connection/ProxySpec.h"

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
    const net::ProxySpec spec = net::ProxySpec::fromURI(uri, net::ProxySpec::kHttp);
    if (!spec.isValid()) {
        kind = kNone;
        return false;
    }
    kind = static_cast<Kind>(spec.scheme);
    if (!spec.isDirect()) {
        host = spec.hostPort.host;
        port = spec.hostPort.port;
    }
    return true;
}
