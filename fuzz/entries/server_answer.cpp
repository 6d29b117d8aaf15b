// The bodies the suite server answers with, decoded as the endpoint calls decode them: the
// package, Windows versions, tool, crash report and installation report answers, and the
// file request info documents that downloads follow.
#include <span>
#include <string>

#include "common/network/api.h"
#include "common/utils/json.h"
#include "fuzz/targets.h"

namespace tolvar::fuzz {
namespace {

// The decoding of an endpoint's answer body; a decoded record must write a document that
// decodes to a record writing the same text.
template <typename Response>
int Check(std::string_view body) {
  Response response;
  Status parsed = utils::ParseJSONBytes(body, [&](const nlohmann::json&) -> Status {
    auto decoded = json::Unmarshal<Response>(body);
    if (!decoded) return decoded.error();
    response = std::move(*decoded);
    return Ok();
  });
  if (!parsed) return 0;
  auto bytes = response.Bytes();
  if (!bytes) Fail("a decoded answer cannot be written: " + bytes.error().message());
  const std::string written(bytes->begin(), bytes->end());
  auto again = json::Unmarshal<Response>(written);
  if (!again) Fail("a decoded answer writes a document that does not decode: " + written);
  if (json::Marshal(*again) != written) Fail("an answer writes two different texts: " + written);
  return 1;
}

}  // namespace

int FuzzServerAnswer(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'p': return Check<network::PackageResponse>(body);
    case 'w': return Check<network::WindowsVersionsResponse>(body);
    case 't': return Check<network::DownloadReleaseFileResponse>(body);
    case 'c': return Check<network::CrashReportResponse>(body);
    case 'r': return Check<network::InstallationReportResponse>(body);
    default: return Check<network::FileRequestInfo>(body);
  }
}

}  // namespace tolvar::fuzz
