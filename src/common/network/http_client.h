// The HTTP client of the engine (libcurl on Linux, WinHTTP on Windows) and its replaceable
// transports.
//
// A transport decides, for each request, how its connection is made: directly, through an
// ordinary proxy, or through a proxy that tunnels every connection and answers the proxy's
// authentication challenge (see kTunnelsPlainHttp). The default transport follows the proxy
// environment variables the way the platform's own default client does.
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

// The status line and headers of the final response, as they arrive before its body.
struct HttpResponseHead {
  int status = 0;
  std::string reason;  // the status line's text ("Not Found")
  // Header names in lower case; the last value of a repeated header.
  std::map<std::string, std::string> headers;
  int64_t contentLength = -1;  // -1 when not announced
};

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
  // Called once with the final response's head, before any of its body; returning false
  // aborts the transfer.
  std::function<bool(const HttpResponseHead& head)> onResponse;
  // A kept body (no onData) larger than this fails the request; 0: no limit.
  uint64_t maxBodyBytes = 0;
  // A connection not made within this many seconds fails (0: the library's default).
  int connectTimeoutSeconds = 0;
  // A transfer that receives less than lowSpeedBytesPerSecond for this many seconds fails as
  // a network failure (0: no limit).
  int lowSpeedSeconds = 0;
  uint64_t lowSpeedBytesPerSecond = 1;
};

struct HttpResponse {
  // The HTTP status, or -1 when no response arrived (name resolution, connection, TLS,
  // proxy): then `error` is the transport error.
  int status = -1;
  std::string reason;  // the status line's text
  std::vector<uint8_t> body;
  // Header names in lower case; the last value of a repeated header.
  std::map<std::string, std::string> headers;
  // Transport error (status -1) or, with a status, the failure to read the body.
  std::optional<Error> error;
  // The client refused the request itself (status -1): its URL, or one it was redirected to,
  // is not a valid http or https URL. Nothing was sent, and trying again cannot help.
  bool refused = false;
  // The failure is the connection's (name resolution, connection, time-out, TLS, proxy, a
  // connection lost during the transfer), as opposed to a refusal, an abort by a callback
  // or a body over its limit.
  bool networkFailure = false;
  // A callback (onData, onProgress, onResponse) ended the transfer.
  bool aborted = false;
  int64_t contentLength = -1;  // announced by the final response; -1 when not

  bool TransportFailed() const { return status < 0 && !refused; }
};

// Whether a tunnelling transport (ProxyChoice::tunnel) sends plain http requests through a
// CONNECT tunnel too. libcurl tunnels every request; WinHTTP tunnels https only and hands a
// plain http request to the proxy in its absolute form, once the proxy has granted a tunnel to
// the server (so that a server the proxy cannot reach is a failed connection on both).
extern const bool kTunnelsPlainHttp;

// Whether `url` is a valid http or https URL with a host: the reason when it is not.
Status CheckHttpUrl(const std::string& url);

// An HTTP client: no overall time-out, TLS certificates verified, redirects followed (up to
// 10), http and https only. A redirect whose target gives no answer is a transport failure
// like a first request that gets none. Safe to use from several threads at once.
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<Transport> transport);

  HttpResponse Do(const HttpRequest& request, const Logger& logger) const;
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace tolvar::network
