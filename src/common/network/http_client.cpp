#include "common/network/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "common/utils/text.h"
#include "platform/process.h"

namespace tolvar::network {

namespace {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // explicit or the scheme's default
};

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return parts;
  parts.scheme = utils::AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    parts.host = utils::AsciiLower(rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      parts.port = std::string(rest.substr(close + 2));
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    parts.host = utils::AsciiLower(rest.substr(0, colon));
    parts.port = std::string(rest.substr(colon + 1));
  } else {
    parts.host = utils::AsciiLower(rest);
  }
  if (parts.port.empty()) parts.port = parts.scheme == "https" ? "443" : "80";
  return parts;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<uint8_t, 4> ip{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value > 255) return std::nullopt;
    ip[i] = static_cast<uint8_t>(value);
    text.remove_prefix(static_cast<size_t>(end - text.data()));
  }
  if (!text.empty()) return std::nullopt;
  return ip;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  auto ip = ParseIPv4(host);
  return ip && (*ip)[0] == 127;
}

bool InCidr(const std::string& host, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto ip = ParseIPv4(host);
  auto net = ParseIPv4(cidr.substr(0, slash));
  unsigned bits = 0;
  auto bitsText = cidr.substr(slash + 1);
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (!ip || !net || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits > 32) {
    return false;
  }
  auto toInt = [](const std::array<uint8_t, 4>& a) {
    return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  };
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (toInt(*ip) & mask) == (toInt(*net) & mask);
}

// Whether one NO_PROXY entry exempts the host and port.
bool NoProxyMatches(std::string_view entry, const UrlParts& url) {
  std::string item = utils::AsciiLower(utils::TrimSpaces(entry));
  if (item.empty()) return false;
  if (item == "*") return true;
  if (item.find('/') != std::string::npos) return InCidr(url.host, item);
  std::string port;
  if (item.front() == '[') {
    auto close = item.find(']');
    if (close != std::string::npos && close + 1 < item.size() && item[close + 1] == ':') {
      port = item.substr(close + 2);
    }
    item = item.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (auto colon = item.rfind(':');
             colon != std::string::npos && item.find(':') == colon) {
    port = item.substr(colon + 1);
    item = item.substr(0, colon);
  }
  if (!port.empty() && port != url.port) return false;
  if (ParseIPv4(item) || item.find(':') != std::string::npos) return item == url.host;
  if (item.starts_with("*.")) item = item.substr(1);
  if (item.front() == '.') return url.host.ends_with(item);  // sub-domains only
  return url.host == item || url.host.ends_with("." + item);
}

std::optional<std::string> FirstSet(const EnvironmentReader& environment, const char* upper,
                                    const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto value = environment(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

class EnvironmentTransport : public Transport {
 public:
  ProxyChoice ProxyFor(const std::string& url, const Logger&) override {
    return {ProxyFromEnvironment(url, [](const std::string& name) {
      return platform::GetEnvironmentVariableW(name);
    })};
  }
};

class FixedTransport : public Transport {
 public:
  explicit FixedTransport(std::string proxyUrl) : proxyUrl_(std::move(proxyUrl)) {}
  ProxyChoice ProxyFor(const std::string&, const Logger&) override { return {proxyUrl_}; }

 private:
  std::string proxyUrl_;
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post", "Head": how the request is named in a transport error.
std::string MethodWord(const std::string& method) {
  std::string word = utils::AsciiLower(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  // Final (not interim) responses received, one per hop of the redirect chain that answered.
  long finalResponses = 0;
  bool bodyTooLarge = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer): forget earlier headers.
    transfer->response->headers.clear();
    std::string_view rest = line.substr(std::min(line.size(), line.find(' ') + 1));
    int code = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (code >= 200) ++transfer->finalResponses;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response->headers[utils::AsciiLower(utils::TrimSpaces(line.substr(0, colon)))] =
        std::string(utils::TrimSpaces(line.substr(colon + 1)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (transfer->request->onData) {
    return transfer->request->onData(bytes, n) ? n : 0;
  }
  const uint64_t limit = transfer->request->maxBodyBytes;
  if (limit != 0 && transfer->response->body.size() + n > limit) {
    transfer->bodyTooLarge = true;
    return 0;  // ends the transfer
  }
  transfer->response->body.insert(transfer->response->body.end(), bytes, bytes + n);
  return n;
}

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->request->onProgress) return 0;
  return transfer->request->onProgress(static_cast<uint64_t>(now), static_cast<uint64_t>(total))
             ? 0
             : 1;
}

// The transport alone decides about proxies: an empty proxy disables libcurl's own reading of
// the environment, and an empty exemption list keeps NO_PROXY from overriding a chosen proxy.
// Neither a request nor a redirect may reach anything but an HTTP server (no file:, ftp:).
void RestrictToHttp(CURL* h) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

void ApplyProxy(CURL* h, const ProxyChoice& choice) {
  curl_easy_setopt(h, CURLOPT_PROXY, choice.proxyUrl.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!choice.proxyUrl.empty()) {
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (choice.tunnel) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (choice.authenticate) {
      // The proxy's challenge is answered with NTLM or Negotiate. This platform hands out no
      // logged-on user's credentials, so the identity is left empty: Negotiate then uses the
      // default credentials of the security library (a Kerberos ticket, if any).
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_NTLM | CURLAUTH_NEGOTIATE);
      curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
    }
  }
}

}  // namespace

std::string ProxyFromEnvironment(const std::string& url, const EnvironmentReader& environment) {
  UrlParts parts = SplitUrl(url);
  std::optional<std::string> proxy;
  if (parts.scheme == "https") {
    proxy = FirstSet(environment, "HTTPS_PROXY", "https_proxy");
  } else if (parts.scheme == "http") {
    proxy = FirstSet(environment, "HTTP_PROXY", "http_proxy");
  }
  if (!proxy || parts.host.empty() || IsLoopback(parts.host)) return "";
  if (auto noProxy = FirstSet(environment, "NO_PROXY", "no_proxy")) {
    std::string_view list = *noProxy;
    while (!list.empty()) {
      auto comma = list.find(',');
      if (NoProxyMatches(list.substr(0, comma), parts)) return "";
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

Status CheckHttpUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Errorf("cannot parse URLs");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Errorf("invalid URL: {}", curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
  };
  const std::string scheme = utils::AsciiLower(part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return Errorf("unsupported protocol scheme {}", Quote(scheme));
  }
  if (part(CURLUPART_HOST).empty()) return Errorf("invalid URL: no host");
  return Ok();
}

std::shared_ptr<Transport> NewEnvironmentTransport() {
  return std::make_shared<EnvironmentTransport>();
}

std::shared_ptr<Transport> NewProxyTransport(std::string proxyUrl) {
  return std::make_shared<FixedTransport>(std::move(proxyUrl));
}

HttpClient::HttpClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {
  GlobalInit();
}

HttpResponse HttpClient::Do(const HttpRequest& request, const Logger& logger) const {
  HttpResponse response;
  if (Status valid = CheckHttpUrl(request.url); !valid) {
    response.refused = true;
    response.error = Errorf("{} {}: {}", MethodWord(request.method), Quote(request.url), valid.error());
    return response;
  }
  ProxyChoice choice = transport_ ? transport_->ProxyFor(request.url, logger) : ProxyChoice{};

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    response.error = Errorf("{} {}: cannot create a transfer", MethodWord(request.method),
                            Quote(request.url));
    return response;
  }
  CURL* h = easy.get();
  Transfer transfer{&request, &response};
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer.data());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  RestrictToHttp(h);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, request.onProgress ? 0L : 1L);
  if (request.lowSpeedSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.lowSpeedSeconds);
  }

  ApplyProxy(h, choice);

  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  if (request.method == "POST") {
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) {
    response.status = static_cast<int>(status);
    return response;
  }
  std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer.data())
                                              : std::string(curl_easy_strerror(rc));
  if (transfer.bodyTooLarge) {
    detail = fmt::format("response body larger than the limit of {} bytes", request.maxBodyBytes);
  }
  Error error = Errorf("{} {}: {}", MethodWord(request.method), Quote(request.url), detail);
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
    // Redirected to a URL the client refuses.
    response.refused = true;
  } else if (status > 0 && transfer.finalResponses > redirects) {
    // The last hop answered; only its body could not be read. (A hop that got no answer
    // after a redirect is a transport failure, as for the first hop.)
    response.status = static_cast<int>(status);
    response.body.clear();
  }
  response.error = error;
  return response;
}

void HttpClient::ApplyConnectionSettings(void* curlEasy, const std::string& url,
                                         const Logger& logger) const {
  CURL* h = static_cast<CURL*>(curlEasy);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  RestrictToHttp(h);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  ApplyProxy(h, transport_ ? transport_->ProxyFor(url, logger) : ProxyChoice{});
}

}  // namespace tolvar::network
