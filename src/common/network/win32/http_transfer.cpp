// HttpClient::Do on WinHTTP.
//
// WinHTTP runs in its asynchronous mode: each call completes through the status callback,
// and the caller waits for it in short ticks, so that a transfer that waits (for a server, a
// proxy, a slow body) is still watched: progress reported, the low-speed limit applied, and
// the transfer given up at once when a callback asks for it. Redirects are followed here and
// not by WinHTTP, so that every hop is checked (http and https only) and gets the transport's
// proxy for its own URL. One session per hop: a session carries its proxy, and the client
// keeps no connection between requests anyway.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "common/network/http_client.h"
#include "common/network/network_internal.h"
#include "common/utils/text.h"
#include "platform/files.h"

namespace tolvar::network {

namespace {

constexpr int kMaxRedirects = 10;
// A streamed body is handed over in pieces of at most this size; a kept one is read in
// smaller pieces.
constexpr DWORD kStreamBufferSize = 512 * 1024;
constexpr DWORD kKeptBufferSize = 64 * 1024;
// How often a waiting transfer is looked at.
constexpr DWORD kTickMs = 250;
// Rounds of proxy authentication before a 407 answer is given to the caller.
constexpr int kMaxAuthenticationRounds = 3;
// The port of a proxy address without one (the same as the Linux build's).
constexpr std::string_view kDefaultProxyPort = "1080";

std::wstring Wide(std::string_view text) {
  std::u16string wide = Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(std::wstring_view text) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// Failures of the connection itself, as opposed to refusals (certificates among them),
// aborts and unusable answers.
bool IsNetworkLevel(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return true;
    default:
      return false;
  }
}

// What the secure-failure flags say about a refused certificate.
std::string SecureFailureDetail(DWORD flags) {
  struct Flag {
    DWORD bit;
    const char* text;
  };
  constexpr Flag kFlags[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "unknown certificate authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "host name does not match the certificate"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not meant for servers"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error"},
  };
  std::string detail;
  for (const Flag& flag : kFlags) {
    if ((flags & flag.bit) == 0) continue;
    if (!detail.empty()) detail += ", ";
    detail += flag.text;
  }
  return detail;
}

bool HasScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The authority of an URL with a scheme ("user@host:port"), empty when there is none.
std::string_view Authority(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The target of a redirect: `location` read relative to `base` (an absolute http URL).
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (HasScheme(location)) return location;
  const auto sep = base.find("://");
  if (location.starts_with("//")) return base.substr(0, sep) + ":" + location;
  const auto pathStart = base.find_first_of("/?#", sep + 3);
  const std::string origin = base.substr(0, pathStart);
  if (location.starts_with("/")) return origin + location;
  std::string path = pathStart == std::string::npos ? "" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";
  if (location.empty() || location.starts_with("#")) return origin + path;
  if (location.starts_with("?")) return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Where one hop goes, as WinHTTP takes it.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring object;  // path and query, without the fragment
};

Result<Target> CrackTarget(const std::string& url) {
  std::wstring wide = Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    DWORD code = GetLastError();
    return Error::OS(code, platform::FormatMessageW(code));
  }
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (auto hash = target.object.find(L'#'); hash != std::wstring::npos) target.object.resize(hash);
  if (target.object.empty()) target.object = L"/";
  return target;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A proxy as a WinHTTP session takes it: "host:port", and the credentials of its URL.
struct ProxyAddress {
  std::wstring server;
  std::wstring user;
  std::wstring password;
  bool hasCredentials = false;
};

// WinHTTP speaks to http proxies only (neither SOCKS nor a TLS connection to the proxy).
Result<ProxyAddress> ParseProxy(const std::string& proxyUrl) {
  std::string scheme = "http";
  std::string_view rest = proxyUrl;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = utils::AsciiLower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  if (scheme != "http") return Errorf("proxy {}: unsupported proxy scheme {}", proxyUrl, Quote(scheme));
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyAddress proxy;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    auto colon = userinfo.find(':');
    proxy.user = Wide(PercentDecode(userinfo.substr(0, colon)));
    if (colon != std::string_view::npos) proxy.password = Wide(PercentDecode(userinfo.substr(colon + 1)));
    proxy.hasCredentials = true;
    rest = rest.substr(at + 1);
  }
  if (rest.empty()) return Errorf("proxy {}: no host", proxyUrl);
  std::string server(rest);
  const auto close = server.rfind(']');
  const auto colon = server.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
    server += ":" + std::string(kDefaultProxyPort);
  }
  proxy.server = Wide(server);
  return proxy;
}

// One WinHTTP handle, closed when it goes out of scope.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { Close(); }
  void Close() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }
  void Reset(HINTERNET handle) {
    Close();
    handle_ = handle;
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_ = nullptr;
};

// What the status callback hands over to the waiting caller for one request handle. It has
// two owners, the caller and the handle (released when the handle is closing), so that a
// callback that comes after the caller gave the request up still finds it; it also keeps what
// WinHTTP may still use then (the request body, the read buffer).
class Completion {
 public:
  Completion() : done_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  bool valid() const { return done_ != nullptr; }
  void AddOwner() { owners_.fetch_add(1); }
  void Release() {
    if (owners_.fetch_sub(1) == 1) delete this;
  }
  HANDLE done() const { return done_; }

  // On WinHTTP's threads.
  static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD length) {
    auto* self = reinterpret_cast<Completion*>(context);
    if (self == nullptr) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr) self->secureFlags = *static_cast<DWORD*>(info);
        return;  // the request error follows
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        self->Release();
        return;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        self->bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        self->bytes = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        self->error = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError
                                      : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR);
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        break;
      default:
        return;
    }
    self->completed = status;
    SetEvent(self->done_);
  }

  // Written by the callback before the event is set, read by the caller after it.
  DWORD completed = 0;
  DWORD error = 0;
  DWORD bytes = 0;
  DWORD secureFlags = 0;
  std::string body;
  std::vector<uint8_t> buffer;

 private:
  ~Completion() {
    if (done_ != nullptr) CloseHandle(done_);
  }

  HANDLE done_;
  std::atomic<int> owners_{1};
};

// The caller's view of the transfer while it waits: progress and the low-speed limit.
class Watch {
 public:
  explicit Watch(const HttpRequest& request) : request_(request) { Restart(); }

  void Data(uint64_t size) { received_ += size; }
  void Head(int64_t contentLength) {
    total_ = contentLength > 0 ? static_cast<uint64_t>(contentLength) : 0;
    Restart();
  }
  uint64_t received() const { return received_; }

  // False when the transfer is to be given up: a callback said so (aborted) or its rate
  // stayed below the floor for the low-speed time (tooSlow). As the Linux build's client
  // measures it: the rate over the last few seconds, below the floor without a break.
  bool Check() {
    if (request_.onProgress && !request_.onProgress(received_, total_)) {
      aborted = true;
      return false;
    }
    if (request_.lowSpeedSeconds <= 0) return true;
    const ULONGLONG now = GetTickCount64();
    samples_.push_back({now, received_});
    while (samples_.size() > 1 && now - samples_[1].tick >= kRateWindowMs) samples_.pop_front();
    const Sample& oldest = samples_.front();
    const ULONGLONG span = std::max<ULONGLONG>(now - oldest.tick, 1);
    const bool slow = (received_ - oldest.received) * 1000 < request_.lowSpeedBytesPerSecond * span;
    if (!slow) {
      belowSince_ = now;
    } else if (now - belowSince_ >= static_cast<ULONGLONG>(request_.lowSpeedSeconds) * 1000) {
      tooSlow = true;
      return false;
    }
    return true;
  }

  bool aborted = false;
  bool tooSlow = false;

 private:
  struct Sample {
    ULONGLONG tick;
    uint64_t received;
  };
  // The rate is taken over this much of the recent past.
  static constexpr ULONGLONG kRateWindowMs = 5000;

  void Restart() {
    samples_.clear();
    samples_.push_back({GetTickCount64(), received_});
    belowSince_ = GetTickCount64();
  }

  const HttpRequest& request_;
  uint64_t received_ = 0;
  uint64_t total_ = 0;
  std::deque<Sample> samples_;
  ULONGLONG belowSince_ = 0;
};

// A failed WinHTTP call: its code, and whether it came from the caller giving up.
struct CallFailure {
  DWORD code = 0;
  bool givenUp = false;
};

// WinHTTP tunnels https only: a plain http request goes to the proxy in its absolute form,
// and a proxy that cannot reach the server answers for it with an error page of its own,
// where the tunnelling transport of the Linux build fails to connect. So a tunnelling choice
// first asks the proxy for the tunnel on a socket of its own: a refusal is a failure of the
// connection, as it is there. A proxy that wants credentials first is left to WinHTTP's own
// exchange, which answers its challenge. Returns why the tunnel cannot be had, or nothing.
class TunnelProbe {
 public:
  TunnelProbe(Watch& watch, int connectMs) : watch_(watch), connectMs_(connectMs) {}
  TunnelProbe(const TunnelProbe&) = delete;
  TunnelProbe& operator=(const TunnelProbe&) = delete;
  ~TunnelProbe() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }

  std::optional<CallFailure> Run(const std::wstring& proxyServer, const Target& target, std::string& detail) {
    static const bool started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return CallFailure{ERROR_WINHTTP_CANNOT_CONNECT};
    std::string server = Narrow(proxyServer);
    auto colon = server.rfind(':');
    std::string host = server.substr(0, colon);
    std::string port = server.substr(colon + 1);
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    if (auto failed = Connect(host, port)) return failed;

    std::string authority = Narrow(target.host);
    if (authority.find(':') != std::string::npos) authority = "[" + authority + "]";
    authority += ":" + std::to_string(target.port);
    const std::string ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    for (size_t sent = 0; sent < ask.size();) {
      if (auto failed = Wait(false)) return failed;
      int n = send(socket_, ask.data() + sent, static_cast<int>(ask.size() - sent), 0);
      if (n == SOCKET_ERROR) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
        return CallFailure{ERROR_WINHTTP_CONNECTION_ERROR};
      }
      sent += static_cast<size_t>(n);
    }
    // The status line is all that matters: "HTTP/1.1 200 Connection established".
    std::string answer;
    while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
      if (auto failed = Wait(true)) return failed;
      char buffer[512];
      int n = recv(socket_, buffer, sizeof buffer, 0);
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
      if (n <= 0) return CallFailure{ERROR_WINHTTP_INVALID_SERVER_RESPONSE};
      answer.append(buffer, static_cast<size_t>(n));
    }
    std::string line = answer.substr(0, answer.find("\r\n"));
    int status = 0;
    if (auto space = line.find(' '); line.starts_with("HTTP/") && space != std::string::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    if (status == 0) return CallFailure{ERROR_WINHTTP_INVALID_SERVER_RESPONSE};
    if ((status >= 200 && status < 300) || status == HTTP_STATUS_PROXY_AUTH_REQ) return std::nullopt;
    detail = fmt::format("the proxy refused the tunnel to {}: {}", authority,
                         utils::TrimSpaces(std::string_view(line).substr(line.find(' ') + 1)));
    return CallFailure{ERROR_WINHTTP_CANNOT_CONNECT};
  }

 private:
  std::optional<CallFailure> Connect(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
      return CallFailure{ERROR_WINHTTP_NAME_NOT_RESOLVED};
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    socket_ = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (socket_ == INVALID_SOCKET) return CallFailure{ERROR_WINHTTP_CANNOT_CONNECT};
    u_long nonBlocking = 1;
    ioctlsocket(socket_, FIONBIO, &nonBlocking);
    if (connect(socket_, found->ai_addr, static_cast<int>(found->ai_addrlen)) == SOCKET_ERROR &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
      return CallFailure{ERROR_WINHTTP_CANNOT_CONNECT};
    }
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(connectMs_);
    for (;;) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(socket_, &writable);
      FD_SET(socket_, &failed);
      timeval tick{0, static_cast<long>(kTickMs) * 1000};
      int ready = select(0, nullptr, &writable, &failed, &tick);
      if (ready == SOCKET_ERROR || FD_ISSET(socket_, &failed)) return CallFailure{ERROR_WINHTTP_CANNOT_CONNECT};
      if (ready > 0) {
        int error = 0;
        int size = sizeof error;
        getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        if (error != 0) return CallFailure{ERROR_WINHTTP_CANNOT_CONNECT};
        return std::nullopt;
      }
      if (!watch_.Check()) return CallFailure{ERROR_WINHTTP_OPERATION_CANCELLED, true};
      if (GetTickCount64() >= deadline) return CallFailure{ERROR_WINHTTP_TIMEOUT};
    }
  }

  // Waits until the socket can be read (or written), looking at the transfer on every tick.
  std::optional<CallFailure> Wait(bool read) {
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(socket_, &set);
      timeval tick{0, static_cast<long>(kTickMs) * 1000};
      int ready = select(0, read ? &set : nullptr, read ? nullptr : &set, nullptr, &tick);
      if (ready == SOCKET_ERROR) return CallFailure{ERROR_WINHTTP_CONNECTION_ERROR};
      if (ready > 0) return std::nullopt;
      if (!watch_.Check()) return CallFailure{ERROR_WINHTTP_OPERATION_CANCELLED, true};
    }
  }

  Watch& watch_;
  int connectMs_;
  SOCKET socket_ = INVALID_SOCKET;
};

// One hop of a request: the session (with its proxy), the connection and the request handle.
class Hop {
 public:
  Hop(const HttpRequest& request, Watch& watch) : request_(request), watch_(watch) {}
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() {
    // Closing the request handle cancels what is pending; the completion goes with the handle.
    request_handle_.Close();
    connect_.Close();
    session_.Close();
    if (completion_ != nullptr) completion_->Release();
  }

  // Opens the handles for `url` through the proxy; an error is the reason it cannot.
  std::optional<Error> Open(const std::string& url, const std::string& verb,
                            const std::string& body, const ProxyChoice& choice) {
    auto target = CrackTarget(url);
    if (!target) return target.error();
    std::optional<ProxyAddress> proxy;
    if (!choice.proxyUrl.empty()) {
      auto parsed = ParseProxy(choice.proxyUrl);
      if (!parsed) return parsed.error();
      proxy = std::move(*parsed);
    }
    // "<-loopback>" keeps Windows from passing loopback addresses by the proxy on its own: the
    // transport alone decides which requests go through it.
    session_.Reset(WinHttpOpen(
        nullptr, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
        proxy ? proxy->server.c_str() : WINHTTP_NO_PROXY_NAME,
        proxy ? L"<-loopback>" : WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) return LastError();
    connect_.Reset(WinHttpConnect(session_.get(), target->host.c_str(), target->port, 0));
    if (!connect_) return LastError();
    std::wstring wideVerb = Wide(verb);
    request_handle_.Reset(WinHttpOpenRequest(
        connect_.get(), wideVerb.c_str(), target->object.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request_handle_) return LastError();

    completion_ = new Completion;
    if (!completion_->valid()) return LastError();
    completion_->body = body;
    completion_->buffer.resize(request_.onData ? kStreamBufferSize : kKeptBufferSize);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(completion_);
    if (!WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      return LastError();
    }
    if (WinHttpSetStatusCallback(request_handle_.get(), &Completion::OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                     WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return LastError();
    }
    completion_->AddOwner();  // the handle's, released when it is closing

    // Redirects are this client's business (see above). The connection ends with the request,
    // as its session does (Wine's WinHTTP would keep it in a pool of its own), except for a
    // proxy's NTLM or Negotiate handshake, which needs the connection it began on.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | (choice.authenticate ? 0 : WINHTTP_DISABLE_KEEP_ALIVE);
    if (!WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
      DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      if (!WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
        return LastError();
      }
    }
    // No time limit but the caller's: the connection's own, and the low-speed watch.
    int connectMs = request_.connectTimeoutSeconds > 0 ? request_.connectTimeoutSeconds * 1000 : 60000;
    if (!WinHttpSetTimeouts(request_handle_.get(), 0, connectMs, 0, 0)) return LastError();
    DWORD infinite = INFINITE;
    WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &infinite,
                     sizeof infinite);
    if (!request_.onData) {
      // A kept body may come compressed; a streamed one is a file whose bytes are counted and
      // resumed. Systems without the option simply ask for no coding.
      DWORD all = WINHTTP_DECOMPRESSION_FLAG_ALL;
      WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_DECOMPRESSION, &all, sizeof all);
    }
    if (choice.authenticate) {
      // The proxy's NTLM or Negotiate challenge is answered with the logged-on user's
      // credentials.
      DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
      WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof low);
    }
    proxy_ = std::move(proxy);
    authenticate_ = choice.authenticate;
    tunnel_ = choice.tunnel && proxy_ && !target->secure;
    target_ = std::move(*target);
    connectMs_ = connectMs;
    for (const auto& [name, value] : request_.headers) {
      std::wstring line = Wide(name + ": " + value);
      if (!WinHttpAddRequestHeaders(request_handle_.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return LastError();
      }
    }
    return std::nullopt;
  }

  // Sends the request and receives the answer's head, answering the proxy's authentication
  // challenge when the transport asks for it.
  std::optional<CallFailure> Exchange() {
    for (int round = 0;; ++round) {
      const DWORD size = static_cast<DWORD>(completion_->body.size());
      void* data = size == 0 ? WINHTTP_NO_REQUEST_DATA : completion_->body.data();
      if (!WinHttpSendRequest(request_handle_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size,
                              size, reinterpret_cast<DWORD_PTR>(completion_))) {
        return CallFailure{GetLastError()};
      }
      if (auto failed = Await()) {
        if (failed->code == ERROR_WINHTTP_RESEND_REQUEST && round < kMaxAuthenticationRounds) continue;
        return failed;
      }
      if (!WinHttpReceiveResponse(request_handle_.get(), nullptr)) return CallFailure{GetLastError()};
      if (auto failed = Await()) {
        if (failed->code == ERROR_WINHTTP_RESEND_REQUEST && round < kMaxAuthenticationRounds) continue;
        return failed;
      }
      if (Status() != HTTP_STATUS_PROXY_AUTH_REQ || round >= kMaxAuthenticationRounds ||
          !AnswerProxyChallenge()) {
        return std::nullopt;
      }
    }
  }

  // For a tunnelling choice that WinHTTP would not tunnel: whether the proxy grants the
  // tunnel (see TunnelProbe); `detail` tells why not when the proxy refused it.
  std::optional<CallFailure> ProbeTunnel(std::string& detail) {
    if (!tunnel_) return std::nullopt;
    TunnelProbe probe(watch_, connectMs_);
    return probe.Run(proxy_->server, target_, detail);
  }

  int Status() const {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request_handle_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return 0;
    }
    return static_cast<int>(status);
  }

  // The status line's text and the headers (names in lower case, the last value of each).
  void ReadHead(HttpResponseHead& head) const {
    head.status = Status();
    DWORD size = 0;
    WinHttpQueryHeaders(request_handle_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (size == 0 || !WinHttpQueryHeaders(request_handle_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                          WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                                          WINHTTP_NO_HEADER_INDEX)) {
      return;
    }
    raw.resize(size / sizeof(wchar_t));
    std::string text = Narrow(raw);
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty()) {
      auto end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      if (first) {
        // "HTTP/1.1 404 Not Found"
        first = false;
        auto space = line.find(' ');
        std::string_view after = space == std::string_view::npos ? "" : line.substr(space + 1);
        head.reason = std::string(utils::TrimSpaces(after.size() > 3 ? after.substr(3) : ""));
        continue;
      }
      if (auto colon = line.find(':'); colon != std::string_view::npos) {
        head.headers[utils::AsciiLower(utils::TrimSpaces(line.substr(0, colon)))] =
            std::string(utils::TrimSpaces(line.substr(colon + 1)));
      }
    }
    if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
      int64_t length = -1;
      const std::string& value = it->second;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size() && length >= 0) {
        head.contentLength = length;
      }
    }
  }

  // The next piece of the body into buffer(): its size, 0 at the end.
  std::optional<CallFailure> Read(DWORD& size) {
    size = 0;
    if (!WinHttpQueryDataAvailable(request_handle_.get(), nullptr)) return CallFailure{GetLastError()};
    if (auto failed = Await()) return failed;
    const DWORD available = completion_->bytes;
    if (available == 0) return std::nullopt;
    const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(completion_->buffer.size()));
    if (!WinHttpReadData(request_handle_.get(), completion_->buffer.data(), want, nullptr)) {
      return CallFailure{GetLastError()};
    }
    if (auto failed = Await()) return failed;
    size = completion_->bytes;
    return std::nullopt;
  }

  const uint8_t* buffer() const { return completion_->buffer.data(); }
  DWORD secureFlags() const { return completion_ ? completion_->secureFlags : 0; }

 private:
  static Error LastError() {
    DWORD code = GetLastError();
    return Error::OS(code, platform::FormatMessageW(code));
  }

  // Waits for the pending call, looking at the transfer on every tick.
  std::optional<CallFailure> Await() {
    while (WaitForSingleObject(completion_->done(), kTickMs) != WAIT_OBJECT_0) {
      if (!watch_.Check()) return CallFailure{ERROR_WINHTTP_OPERATION_CANCELLED, true};
    }
    if (completion_->completed == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
      return CallFailure{completion_->error};
    }
    return std::nullopt;
  }

  // Chooses the scheme for the proxy's challenge; false when there is none to answer with.
  bool AnswerProxyChallenge() {
    const bool named = proxy_ && proxy_->hasCredentials;
    if (!authenticate_ && !named) return false;
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(request_handle_.get(), &supported, &first, &target)) return false;
    DWORD scheme = 0;
    if (named && (first & supported) != 0) {
      scheme = first;
    } else if ((supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) != 0) {
      scheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
    } else if ((supported & WINHTTP_AUTH_SCHEME_NTLM) != 0) {
      scheme = WINHTTP_AUTH_SCHEME_NTLM;
    } else if (named && (supported & WINHTTP_AUTH_SCHEME_BASIC) != 0) {
      scheme = WINHTTP_AUTH_SCHEME_BASIC;
    }
    if (scheme == 0) return false;
    // Without a name, WinHTTP answers with the logged-on user's credentials.
    return WinHttpSetCredentials(request_handle_.get(), WINHTTP_AUTH_TARGET_PROXY, scheme,
                                 named ? proxy_->user.c_str() : nullptr,
                                 named ? proxy_->password.c_str() : nullptr, nullptr) != FALSE;
  }

  const HttpRequest& request_;
  Watch& watch_;
  InternetHandle session_;
  InternetHandle connect_;
  InternetHandle request_handle_;
  Completion* completion_ = nullptr;
  std::optional<ProxyAddress> proxy_;
  bool authenticate_ = false;
  bool tunnel_ = false;
  Target target_;
  int connectMs_ = 0;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

const bool kTunnelsPlainHttp = false;

Status CheckHttpUrl(const std::string& url) {
  // The texts of the Linux build for the same faults, so that both logs read alike.
  if (!HasScheme(url) || url.find("://") != url.find(':')) return Errorf("invalid URL: Bad scheme");
  const std::string scheme = utils::AsciiLower(std::string_view(url).substr(0, url.find(':')));
  if (scheme != "http" && scheme != "https") {
    return Errorf("unsupported protocol scheme {}", Quote(scheme));
  }
  std::string_view authority = Authority(url);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return Errorf("invalid URL: No host part in the URL");
  if (auto target = CrackTarget(url); !target) return Errorf("invalid URL: {}", target.error().message());
  return Ok();
}

HttpClient::HttpClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

HttpResponse HttpClient::Do(const HttpRequest& request, const Logger& logger) const {
  HttpResponse response;
  const std::string method = internal::MethodWord(request.method);
  auto fail = [&](const std::string& detail) {
    response.error = Errorf("{} {}: {}", method, Quote(request.url), detail);
  };
  if (Status valid = CheckHttpUrl(request.url); !valid) {
    response.refused = true;
    fail(valid.error().message());
    return response;
  }

  Watch watch(request);
  // A call that failed: the platform's text of its code, or why the transfer was given up.
  auto failCall = [&](const CallFailure& failure, DWORD secureFlags) {
    if (failure.givenUp) {
      response.aborted = watch.aborted;
      response.networkFailure = watch.tooSlow;
      fail(watch.tooSlow ? fmt::format("less than {} bytes a second for {} seconds",
                                       request.lowSpeedBytesPerSecond, request.lowSpeedSeconds)
                         : std::string("transfer aborted"));
      return;
    }
    const std::string text = platform::FormatMessageW(failure.code);
    std::string detail = text;
    if (std::string flags = SecureFailureDetail(secureFlags);
        !flags.empty() && failure.code == ERROR_WINHTTP_SECURE_FAILURE) {
      detail += " (" + flags + ")";
    }
    response.networkFailure = IsNetworkLevel(failure.code);
    response.error = Wrapf(Error::OS(failure.code, text), "{} {}: {}", method, Quote(request.url), detail);
  };

  std::string url = request.url;
  std::string verb = request.method;
  std::string body = request.body;
  for (int redirects = 0;; ++redirects) {
    ProxyChoice choice = transport_ ? transport_->ProxyFor(url, logger) : ProxyChoice{};
    Hop hop(request, watch);
    if (auto unusable = hop.Open(url, verb, body, choice)) {
      fail(unusable->message());
      return response;
    }
    std::string refusal;
    if (auto failed = hop.ProbeTunnel(refusal)) {
      if (refusal.empty()) {
        failCall(*failed, 0);
      } else {
        response.networkFailure = true;
        fail(refusal);
      }
      return response;
    }
    if (auto failed = hop.Exchange()) {
      failCall(*failed, hop.secureFlags());
      return response;
    }
    HttpResponseHead head;
    hop.ReadHead(head);
    response.status = head.status;
    response.reason = head.reason;
    response.headers = head.headers;
    response.contentLength = head.contentLength;

    if (IsRedirect(head.status)) {
      if (auto location = head.headers.find("location"); location != head.headers.end()) {
        std::string next = ResolveLocation(url, location->second);
        if (Status valid = CheckHttpUrl(next); !valid) {
          response = HttpResponse{};
          response.refused = true;
          fail(fmt::format("redirected to {}: {}", Quote(next), valid.error()));
          return response;
        }
        if (redirects == kMaxRedirects) {
          fail(fmt::format("stopped after {} redirects", kMaxRedirects));
          return response;
        }
        // As browsers do: a POST answered with 301, 302 or 303 goes on as a GET without body.
        if (head.status == 303 || (verb == "POST" && (head.status == 301 || head.status == 302))) {
          if (verb != "HEAD") verb = "GET";
          body.clear();
        }
        // The redirect is no answer: a hop that then fails leaves no status behind.
        response = HttpResponse{};
        url = std::move(next);
        continue;
      }
    }

    // The final answer. From here on a failure keeps the status: the server did answer.
    watch.Head(head.contentLength);
    if (request.onResponse && !request.onResponse(head)) {
      response.aborted = true;
      fail("transfer aborted");
      return response;
    }
    for (;;) {
      DWORD size = 0;
      if (auto failed = hop.Read(size)) {
        failCall(*failed, hop.secureFlags());
        response.body.clear();
        return response;
      }
      if (size == 0) break;
      const uint8_t* data = hop.buffer();
      watch.Data(size);
      if (request.onData) {
        if (!request.onData(data, size)) {
          response.aborted = true;
          fail("transfer aborted");
          return response;
        }
      } else {
        if (request.maxBodyBytes != 0 && response.body.size() + size > request.maxBodyBytes) {
          response.body.clear();
          fail(fmt::format("response body larger than the limit of {} bytes", request.maxBodyBytes));
          return response;
        }
        response.body.insert(response.body.end(), data, data + size);
      }
      if (!watch.Check()) {
        failCall(CallFailure{ERROR_WINHTTP_OPERATION_CANCELLED, true}, 0);
        response.body.clear();
        return response;
      }
    }
    // A connection closed before the announced length is a lost transfer, not a short body
    // (a coded body's length is not the length of what it decodes to).
    auto coding = head.headers.find("content-encoding");
    const bool coded = coding != head.headers.end() && utils::AsciiLower(coding->second) != "identity";
    const bool bodyless = verb == "HEAD" || head.status == 204 || head.status == 304;
    if (!bodyless && !coded && head.contentLength >= 0 &&
        watch.received() < static_cast<uint64_t>(head.contentLength)) {
      response.networkFailure = true;
      response.body.clear();
      fail(fmt::format("transfer closed with {} bytes remaining to read",
                       static_cast<uint64_t>(head.contentLength) - watch.received()));
    }
    return response;
  }
}

}  // namespace tolvar::network
