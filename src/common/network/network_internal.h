// Shared between the files of the package only.
#pragma once

#include <string>

#include "base/result.h"
#include "common/utils/logger.h"

namespace tolvar::network::internal {

// The first transport failure of the process: switches retry mode on and, when proxy
// discovery finds a proxy, replaces the shared client by one that goes through it.
void EnterRetryModeAndDiscoverProxy(const Logger& logger);

// "Get", "Post", "Head": how a request is named in a transport error.
std::string MethodWord(const std::string& method);

// Proxy auto-configuration scripts, evaluated by the platform's JavaScript interpreter with the
// standard PAC functions. A script that does not load is an error.
Status CheckPacScript(const std::string& script);
// The raw result of FindProxyForURL(url, host) ("PROXY a:1; DIRECT", ...).
Result<std::string> FindProxyForURL(const std::string& script, const std::string& url,
                                    const std::string& host);

}  // namespace tolvar::network::internal
