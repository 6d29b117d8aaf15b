// Proxy discovery: when the first request to the server fails at the transport level, the
// proxy that the machine's users configured (a fixed proxy address or a proxy
// auto-configuration script, from the Internet Settings of the registry) is looked for once
// and turned into a transport for every later request of the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/network/http_client.h"
#include "common/utils/logger.h"

namespace tolvar::network {

// One Internet Settings key: a root name ("HKEY_CURRENT_USER", ...) and its key path.
struct InternetSettingsKey {
  std::string root;
  std::string key;

  bool operator==(const InternetSettingsKey&) const = default;
};

// A proxy address split into its scheme and host (with the port).
struct ProxyUrl {
  std::string scheme;
  std::string host;

  std::string String() const { return scheme + "://" + host; }
  bool operator==(const ProxyUrl&) const = default;
};

// A transport through a proxy, or none.
std::shared_ptr<Transport> tryInitializeProxyTransport(const Logger& logger);

// HKCU, HKLM, then every user hive of HKU except ".DEFAULT" and the "_Classes" hives.
std::vector<InternetSettingsKey> retrieveInternetSettingsRegistryKeys(const Logger& logger);
// The first enabled fixed proxy (ProxyEnable 1 and a ProxyServer), or empty.
std::string tryRetrieveInternetSettingsProxy(const std::vector<InternetSettingsKey>& keys,
                                             const Logger& logger);
// The first AutoConfigURL, or empty.
std::string tryRetrieveProxyPacFilePath(const std::vector<InternetSettingsKey>& keys,
                                        const Logger& logger);
// Every connection tunnelled through the proxy, answering its authentication challenge;
// none when the address is filtered.
std::shared_ptr<Transport> transportFromFixedProxyUrl(const std::string& proxyText,
                                                      const Logger& logger);
// The proxy chosen per request by the PAC script at a path or URL; none when the script
// cannot be loaded.
std::shared_ptr<Transport> transportFromPacFile(const std::string& pacLocation,
                                                const Logger& logger);

ProxyUrl toProxyUrl(const std::string& text);
// Whether the filter list removes this proxy text.
bool isProxyFiltered(const std::string& proxyText);

// What a FindProxyForURL result means for a request: the proxy to use, or none (direct).
// Logs the SOCKS notice when a SOCKS item ends the search.
std::optional<ProxyUrl> proxyFromPacResult(const std::string& result, const Logger& logger);

}  // namespace tolvar::network
