/*
 * Turns the proxy settings found in the registry into a transport. The search ends at once if a
 * proxy environment variable is set; otherwise one list of Internet Settings keys is read first
 * for a fixed proxy address and then for the location of an auto-configuration script. A fixed
 * address gives a transport that names the same proxy for every URL, while a script is loaded up
 * front and evaluated for each URL asked about. A null result leaves the caller with the client it
 * has.
 */
#include "common/network/proxy.h"

#include <cctype>

#include "common/network/network_internal.h"
#include "common/utils/files.h"
#include "common/utils/registry.h"
#include "common/utils/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tolvar::network {

namespace {

constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct ProxyFilter {
  std::string_view prefix;
  std::string_view value;
};
constexpr ProxyFilter kProxyFilters[] = {{"http://http=localhost", "*"}};

// The casts are needed because std::isspace is undefined for a negative char, which a byte above
// 127 can be.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Parse: the script from a file path.
Result<std::string> ParsePacFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, utils::Read(path));
  std::string script(bytes.begin(), bytes.end());
  RETURN_IF_ERROR(internal::CheckPacScript(script));
  return script;
}

// ParseUrl: the script downloaded from a URL (directly, with the environment's proxies).
Result<std::string> ParsePacUrl(const std::string& url, const Logger& logger) {
  // A plain file path stops here without any network use, which lets transportFromPacFile go on to
  // read it as a file.
  if (url.find("://") == std::string::npos) return Errorf("{} is not a URL", url);
  HttpClient client(NewEnvironmentTransport());
  HttpRequest request;
  request.url = url;
  HttpResponse response = client.Do(request, logger);
  if (response.error) return *response.error;
  if (response.status != 200) return Errorf("received status code {}", response.status);
  std::string script(response.body.begin(), response.body.end());
  RETURN_IF_ERROR(internal::CheckPacScript(script));
  return script;
}

// The URL's host with its port, as FindProxyForURL receives it.
std::string HostOf(const std::string& url) {
  auto sep = url.find("://");
  std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}

class FixedProxyTransport : public Transport {
 public:
  explicit FixedProxyTransport(ProxyUrl proxy) : proxy_(std::move(proxy)) {}
  ProxyChoice ProxyFor(const std::string&, const Logger&) override {
    return {proxy_.String(), true, true};
  }

 private:
  ProxyUrl proxy_;
};

class PacTransport : public Transport {
 public:
  explicit PacTransport(std::string script) : script_(std::move(script)) {}
  // HttpClient::Do asks again for each redirect, so one request may use different proxies along
  // its way. A script that fails does not fail the request, which then goes out without a proxy.
  ProxyChoice ProxyFor(const std::string& url, const Logger& logger) override {
    auto result = internal::FindProxyForURL(script_, url, HostOf(url));
    if (!result) {
      logger.Log("could not find proxy for request at {}, fallback not using proxy: {}", url,
                 result.error());
      return {};
    }
    auto proxy = proxyFromPacResult(*result, logger);
    return proxy ? ProxyChoice{proxy->String()} : ProxyChoice{};
  }

 private:
  std::string script_;
};

}  // namespace

// A text without "://" is taken as an http proxy: "host:8080" gives scheme "http" and host
// "host:8080". An empty text gives an empty host, which proxyFromPacResult tests for.
ProxyUrl toProxyUrl(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos) return {"http", text};
  return {text.substr(0, sep), text.substr(sep + 3)};
}

bool isProxyFiltered(const std::string& proxyText) {
  for (const auto& filter : kProxyFilters) {
    if (filter.value == "*") {
      if (proxyText.starts_with(filter.prefix)) return true;
    } else if (proxyText == std::string(filter.prefix) + ":" + std::string(filter.value)) {
      return true;
    }
  }
  return false;
}

// Reads the items between semicolons from left to right and stops at the first that decides.
// "PROXY a:8080; DIRECT" gives host "a:8080", while "SOCKS a:1080; PROXY b:8080" gives none. An
// item with none of the three words is passed over.
std::optional<ProxyUrl> proxyFromPacResult(const std::string& result, const Logger& logger) {
  std::string_view rest = result;
  while (true) {
    auto semicolon = rest.find(';');
    std::string item(rest.substr(0, semicolon));
    if (item.find("DIRECT") != std::string::npos) return std::nullopt;
    if (item.find("SOCKS") != std::string::npos) {
      logger.Log("SOCKS protocol is not supported, fallback not using proxy");
      return std::nullopt;
    }
    if (item.find("PROXY") != std::string::npos) {
      std::string address;
      // Copies the item without its "PROXY " markers, each six characters long. For " PROXY
      // b:3128" the marker is at 1, so the blank before it and the text from 7 on are joined, and
      // Trim removes the blank.
      for (size_t pos = 0;;) {
        auto found = item.find("PROXY ", pos);
        address += item.substr(pos, found == std::string::npos ? std::string::npos : found - pos);
        if (found == std::string::npos) break;
        pos = found + 6;
      }
      ProxyUrl proxy = toProxyUrl(std::string(Trim(address)));
      // A PROXY item without an address is as unusable as any other garbage.
      if (!proxy.host.empty()) return proxy;
    }
    // Without this test npos + 1 would wrap to 0, nothing would be removed and the last item would
    // be read for ever.
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

// The order decides which setting wins, as both readers below stop at the first key that has one.
// If the user hives cannot be listed, the first two keys are still returned.
std::vector<InternetSettingsKey> retrieveInternetSettingsRegistryKeys(const Logger& logger) {
  std::vector<InternetSettingsKey> keys = {
      {"HKEY_CURRENT_USER", std::string(kInternetSettingsKey)},
      {"HKEY_LOCAL_MACHINE", std::string(kInternetSettingsKey)},
  };
  auto users = utils::GetRegistrySubKeyNames("HKEY_USERS", "", false);
  if (!users) {
    logger.Log("cannot get HKEY_USERS users: {}", users.error());
    return keys;
  }
  for (const auto& user : *users) {
    // Key names are case-insensitive: Windows lists ".DEFAULT", other registries ".Default".
    const std::string name = utils::AsciiLower(user);
    if (name == ".default" || name.ends_with("_classes")) continue;
    keys.push_back({"HKEY_USERS", user + "\\" + std::string(kInternetSettingsKey)});
  }
  return keys;
}

std::string tryRetrieveInternetSettingsProxy(const std::vector<InternetSettingsKey>& keys,
                                             const Logger& logger) {
  for (const auto& key : keys) {
    auto enabled = utils::GetRegistryIntegerValue(key.root, key.key, "ProxyEnable", false);
    if (!enabled) {
      logger.Log("cannot check if proxy is defined in internet settings: {}", enabled.error());
      continue;
    }
    // Exactly 1 counts as enabled; a missing value or another number passes on to the next key
    // without a log line.
    if (!*enabled || **enabled != 1) continue;
    auto server = utils::GetRegistryStringValue(key.root, key.key, "ProxyServer", false);
    if (!server) {
      logger.Log("cannot check if proxy is defined in internet settings: {}", server.error());
      continue;
    }
    if (!*server || (*server)->empty()) continue;
    logger.Log("custom proxy settings have been detected, using proxy url {}", **server);
    return **server;
  }
  return "";
}

// ProxyEnable is not looked at here, so a script location counts even where the fixed proxy is
// switched off.
std::string tryRetrieveProxyPacFilePath(const std::vector<InternetSettingsKey>& keys,
                                        const Logger& logger) {
  for (const auto& key : keys) {
    auto location = utils::GetRegistryStringValue(key.root, key.key, "AutoConfigURL", false);
    if (!location) {
      logger.Log("cannot check if pac file is defined in internet settings: {}", location.error());
      continue;
    }
    if (*location && !(*location)->empty()) {
      logger.Log("custom pac file has been detected at path {}", **location);
      return **location;
    }
  }
  return "";
}

std::shared_ptr<Transport> transportFromFixedProxyUrl(const std::string& proxyText,
                                                      const Logger& logger) {
  ProxyUrl proxy = toProxyUrl(proxyText);
  // The filter names converted addresses; a text without a scheme only becomes one here.
  if (isProxyFiltered(proxyText) || isProxyFiltered(proxy.String())) {
    logger.Log("proxy url {} has been filtered", proxyText);
    return nullptr;
  }
  return std::make_shared<FixedProxyTransport>(std::move(proxy));
}

// Tries the location as a URL first and as a file second. A path on a local drive is loaded
// beforehand, so that a failure there ends the attempt with its own error and without the URL
// step.
std::shared_ptr<Transport> transportFromPacFile(const std::string& pacLocation,
                                                const Logger& logger) {
  if (platform::IsAbsolutePath(pacLocation)) {
    auto removable = utils::IsNetworkOrAmovibleDrivePath(pacLocation);
    if (removable && !*removable) {
      if (auto local = ParsePacFile(pacLocation); !local) {
        logger.Log("could not parse local PAC file at {}: {}", pacLocation, local.error());
        return nullptr;
      }
    }
  }
  auto script = ParsePacUrl(pacLocation, logger);
  if (!script) {
    auto fromPath = ParsePacFile(pacLocation);
    if (!fromPath) {
      logger.Log("could not parse network PAC file at {}: {}", pacLocation, script.error());
      return nullptr;
    }
    script = std::move(fromPath);
  }
  return std::make_shared<PacTransport>(std::move(*script));
}

std::shared_ptr<Transport> tryInitializeProxyTransport(const Logger& logger) {
  // The default transport already follows these (the platform's variable names are
  // case-insensitive, so both spellings count).
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    auto value = platform::GetEnvironmentVariableW(name);
    if (value && !value->empty()) return nullptr;
  }
  auto keys = retrieveInternetSettingsRegistryKeys(logger);
  // The first fixed proxy found may be filtered; the search then moves on to the PAC setting, not
  // to the fixed proxies of later keys.
  if (auto proxy = tryRetrieveInternetSettingsProxy(keys, logger); !proxy.empty()) {
    if (auto transport = transportFromFixedProxyUrl(proxy, logger)) return transport;
  }
  if (auto pac = tryRetrieveProxyPacFilePath(keys, logger); !pac.empty()) {
    if (auto transport = transportFromPacFile(pac, logger)) return transport;
  }
  return nullptr;
}

}  // namespace tolvar::network
