/*
 * Decides which proxy, if any, a request goes through. The environment transport splits the URL,
 * looks up the variable for its scheme, and drops the proxy for loopback hosts and for those a
 * NO_PROXY entry matches; the fixed transport answers with one stored proxy URL instead. An empty
 * string means a direct connection throughout. Matching compares text and does no name resolution,
 * so it relies on hosts and entries both being put in lower case first.
 */
#include "common/network/http_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "common/network/network_internal.h"
#include "common/utils/text.h"
#include "platform/process.h"

namespace tolvar::network {

namespace {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // explicit or the scheme's default
};

// Without "://" every field stays empty, the port too, and ProxyFromEnvironment then finds no
// proxy.
UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return parts;
  parts.scheme = utils::AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last '@'; it has to go before the search for a colon, since
  // "user:pw@host" has one of its own.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // For "[::1]:8080" the bracket closes at index 4, so three characters give the host "::1" and
    // the port is "8080".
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

// Accepts exactly four decimal numbers from 0 to 255 with single dots between them; anything left
// over makes the text a host name.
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
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its zero mask, which matches every IPv4
  // host, separately.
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
  // "*.example.com" becomes ".example.com", which leaves out example.com itself.
  if (item.starts_with("*.")) item = item.substr(1);
  if (item.front() == '.') return url.host.ends_with(item);  // sub-domains only
  // The added dot keeps "example.com" from matching "notexample.com".
  return url.host == item || url.host.ends_with("." + item);
}

std::optional<std::string> FirstSet(const EnvironmentReader& environment, const char* upper,
                                    const char* lower) {
  for (const char* name : {upper, lower}) {
    // An empty value counts as unset, so the lower-case name is still tried.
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
  // The URL is ignored, so NO_PROXY and the loopback exemption have no effect here.
  ProxyChoice ProxyFor(const std::string&, const Logger&) override { return {proxyUrl_}; }

 private:
  std::string proxyUrl_;
};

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
      // Needed to end the loop: npos + 1 wraps to 0, and removing nothing would test the last
      // entry forever.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

std::shared_ptr<Transport> NewEnvironmentTransport() {
  return std::make_shared<EnvironmentTransport>();
}

std::shared_ptr<Transport> NewProxyTransport(std::string proxyUrl) {
  return std::make_shared<FixedTransport>(std::move(proxyUrl));
}

namespace internal {

std::string MethodWord(const std::string& method) {
  std::string word = utils::AsciiLower(method);
  // The cast is needed because toupper is undefined for negative char values.
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

}  // namespace internal

}  // namespace tolvar::network
