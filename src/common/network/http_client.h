// The HTTP client of the engine (libcurl underneath) and its replaceable transports.
//
// A transport decides, for each request, how its connection is made: directly, through an
// ordinary proxy, or through a proxy that tunnels every connection and answers the proxy's
// authentication challenge. The default transport follows the proxy environment variables
// the way the platform's own default client does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/utils/logger.h"

namespace tolvar::network {

// How one request reaches its server.
struct ProxyChoice {
  std::string proxyUrl;       // empty: a direct connection
  bool tunnel = false;        // every connection through a CONNECT tunnel
  bool authenticate = false;  // answer the proxy's NTLM / Negotiate challenge
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual ProxyChoice ProxyFor(const std::string& url, const Logger& logger) = 0;
};

// Reads one environment variable; nullopt when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string&)>;

// The proxy that the environment gives for `url`: "HTTPS_PROXY"/"https_proxy" for https,
// "HTTP_PROXY"/"http_proxy" for http (upper case first), a value without a scheme taken as
// http://; none for hosts listed in "NO_PROXY"/"no_proxy" (host names with their
// sub-domains, ".domain" for sub-domains only, IP addresses, CIDR ranges, optional ":port",
// "*" for all) and for localhost and loopback addresses. Empty when no proxy applies.
std::string ProxyFromEnvironment(const std::string& url, const EnvironmentReader& environment);

// The default transport: ProxyFromEnvironment with the process environment.
std::shared_ptr<Transport> NewEnvironmentTransport();
// Every request through `proxyUrl` with an ordinary proxy connection (no tunnel, no
// authentication).
std::shared_ptr<Transport> NewProxyTransport(std::string proxyUrl);

struct HttpRequest {
  std::string method = "GET";  // GET, POST or HEAD
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is handed over in pieces instead of being kept; returning false
  // aborts the transfer.
  std::function<bool(const uint8_t* data, size_t size)> onData;
  // Called while the transfer runs with the bytes received and the total announced (0 when
  // unknown); returning false aborts the transfer.
  std::function<bool(uint64_t received, uint64_t total)> onProgress;
  // A kept body (no onData) larger than this fails the request; 0: no limit.
  uint64_t maxBodyBytes = 0;
  // A transfer that receives nothing for this many seconds (the wait for the answer
  // included) fails like a lost connection; 0: no limit.
  long lowSpeedSeconds = 0;
};

struct HttpResponse {
  // The HTTP status, or -1 when no response arrived (name resolution, connection, TLS,
  // proxy): then `error` is the transport error.
  int status = -1;
  std::vector<uint8_t> body;
  // Header names in lower case; the last value of a repeated header.
  std::map<std::string, std::string> headers;
  // Transport error (status -1) or, with a status, the failure to read the body.
  std::optional<Error> error;
  // The client refused the request itself (status -1): its URL, or one it was redirected to,
  // is not a valid http or https URL. Nothing was sent, and trying again cannot help.
  bool refused = false;

  bool TransportFailed() const { return status < 0 && !refused; }
};

// Whether `url` is a valid http or https URL with a host: the reason when it is not.
Status CheckHttpUrl(const std::string& url);

// An HTTP client: no overall time-out, TLS certificates verified, redirects followed (up to
// 10), http and https only. A redirect whose target gives no answer is a transport failure
// like a first request that gets none. Safe to use from several threads at once.
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<Transport> transport);

  HttpResponse Do(const HttpRequest& request, const Logger& logger) const;
  // Gives a libcurl easy handle (CURL*) the connection settings of Do (TLS verification,
  // redirects, http and https only, the transport's proxy for `url`), for transfers that drive
  // libcurl themselves such as file downloads.
  void ApplyConnectionSettings(void* curlEasy, const std::string& url, const Logger& logger) const;
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace tolvar::network
