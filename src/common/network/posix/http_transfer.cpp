// HttpClient::Do on libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "base/format.h"
#include "common/network/http_client.h"
#include "common/network/network_internal.h"
#include "common/utils/text.h"

namespace tolvar::network {

namespace {

// A streamed body is handed over in pieces of at most this size.
constexpr long kReceiveBufferSize = 512 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsNetworkLevel(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  CURL* handle = nullptr;
  HttpResponseHead head;
  bool headDelivered = false;
  // Final (not interim) responses received, one per hop of the redirect chain that answered.
  long finalResponses = 0;
  bool bodyTooLarge = false;
  bool aborted = false;

  // Hands the final response's head to the request, once.
  bool DeliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head.contentLength = length;
    if (request->onResponse && !request->onResponse(head)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer): forget the earlier one.
    transfer->head.headers.clear();
    std::string_view rest = line.substr(std::min(line.size(), line.find(' ') + 1));
    int code = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), code);
    transfer->head.status = code;
    transfer->head.reason = std::string(utils::TrimSpaces(rest.size() > 3 ? rest.substr(3) : ""));
    if (code >= 200) ++transfer->finalResponses;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->head.headers[utils::AsciiLower(utils::TrimSpaces(line.substr(0, colon)))] =
        std::string(utils::TrimSpaces(line.substr(colon + 1)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!transfer->DeliverHead()) return 0;
  auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (transfer->request->onData) {
    if (transfer->request->onData(bytes, n)) return n;
    transfer->aborted = true;
    return 0;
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
  if (transfer->request->onProgress(static_cast<uint64_t>(now), static_cast<uint64_t>(total))) {
    return 0;
  }
  transfer->aborted = true;
  return 1;
}

// The transport alone decides about proxies: an empty proxy disables libcurl's own reading of
// the environment, and an empty exemption list keeps NO_PROXY from overriding a chosen proxy.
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

const bool kTunnelsPlainHttp = true;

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

HttpClient::HttpClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {
  GlobalInit();
}

HttpResponse HttpClient::Do(const HttpRequest& request, const Logger& logger) const {
  HttpResponse response;
  const std::string method = internal::MethodWord(request.method);
  if (Status valid = CheckHttpUrl(request.url); !valid) {
    response.refused = true;
    response.error = Errorf("{} {}: {}", method, Quote(request.url), valid.error());
    return response;
  }
  ProxyChoice choice = transport_ ? transport_->ProxyFor(request.url, logger) : ProxyChoice{};

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    response.error = Errorf("{} {}: cannot create a transfer", method, Quote(request.url));
    return response;
  }
  CURL* h = easy.get();
  Transfer transfer{&request, &response, h};
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer.data());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Neither a request nor a redirect may reach anything but an HTTP server (no file:, ftp:).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.onData) {
    // A streamed body is a file whose bytes are counted and resumed: no content coding.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  } else {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  }
  if (request.connectTimeoutSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeoutSeconds));
  }
  if (request.lowSpeedSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.lowSpeedBytesPerSecond));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedSeconds));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, request.onProgress ? 0L : 1L);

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
    // A response without a body (HEAD, 204, an empty error page) still has its head.
    transfer.DeliverHead();
    response.status = static_cast<int>(status);
    response.reason = transfer.head.reason;
    response.headers = std::move(transfer.head.headers);
    response.contentLength = transfer.head.contentLength;
    response.aborted = transfer.aborted;
    return response;
  }
  std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer.data())
                                              : std::string(curl_easy_strerror(rc));
  if (transfer.bodyTooLarge) {
    detail = fmt::format("response body larger than the limit of {} bytes", request.maxBodyBytes);
  }
  response.aborted = transfer.aborted;
  response.networkFailure = !transfer.aborted && !transfer.bodyTooLarge && IsNetworkLevel(rc);
  Error error = Errorf("{} {}: {}", method, Quote(request.url), detail);
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
    // Redirected to a URL the client refuses.
    response.refused = true;
  } else if (status > 0 && transfer.finalResponses > redirects) {
    // The last hop answered; only its body could not be read. (A hop that got no answer
    // after a redirect is a transport failure, as for the first hop.)
    response.status = static_cast<int>(status);
    response.reason = transfer.head.reason;
    response.headers = std::move(transfer.head.headers);
    response.contentLength = transfer.head.contentLength;
    response.body.clear();
  }
  response.error = error;
  return response;
}

}  // namespace tolvar::network
