// The locale list of the site's web host ("/get_locale_list"): the lines
// after "0 Successful", fetched over TLS with the site's trust.
#pragma once

#include <string>
#include <vector>

// wwwHost: "host" or "host:port" (443 when no port is given). Throws
// std::runtime_error "fetchLocaleList -- <why>".
std::vector<std::string> fetchLocaleList(const std::string& wwwHost, int timeoutMs);
