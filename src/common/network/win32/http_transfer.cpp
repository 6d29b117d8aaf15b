// HttpClient::Do on WinHTTP: not built yet.
#include "common/network/http_client.h"
#include "common/network/network_internal.h"

namespace tolvar::network {

Status CheckHttpUrl(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Errorf("unsupported protocol scheme");
  }
  return Ok();
}

HttpClient::HttpClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

HttpResponse HttpClient::Do(const HttpRequest& request, const Logger&) const {
  HttpResponse response;
  response.error = Errorf("{} {}: no HTTP transport yet", internal::MethodWord(request.method), request.url);
  return response;
}

}  // namespace tolvar::network
