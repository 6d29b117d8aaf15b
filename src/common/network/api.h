// The client side of the suite server: the base URL, the two request primitives with their
// endless retry and one-time proxy discovery, the endpoint calls with their records, the
// file request info documents and the connection-state listener.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/model/json_fields.h"
#include "common/model/model.h"
#include "common/utils/cancellation.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"

namespace tolvar::network {

// ---- server base URL ----

// The built-in production base URL.
inline constexpr std::string_view kProductionServerUrl = "https://stratock.norvane.ch/api";
// The environment variable that replaces the production base URL (but not a --url value).
inline constexpr std::string_view kServerHostVariable = "NORVANE_STRATOCK_SERVER_HOST";

// Replaces the base URL (the --url option, at start-up).
void SetServerBaseUrl(std::string url);
// The base URL for a request: the environment variable when the base is still the
// production one and the variable is set and not empty, else the base itself.
std::string ResolveServerBaseUrl();
// The base followed directly by the path (no slash added or removed).
std::string EndpointUrl(std::string_view path);

// ---- records ----

using BusinessCode = int;

struct FileRequestInfo {
  std::string URL;
  std::string Version;
  std::string Checksum;
  std::string ChecksumAlgorithm;
  std::string EncryptedFileChecksum;
  uint64_t EncryptedFileSize = 0;
  std::string EncryptionAlgorithm;
  uint64_t Size = 0;
  bool Redirect = false;

  bool operator==(const FileRequestInfo&) const = default;
  Result<std::vector<uint8_t>> Bytes() const;
};

// A release statement as the server forwards it from the vendor: the statement's exact bytes
// and its signature (r‖s), both in Base64, with the identifier of the signing key. All empty
// when the server or the release does not sign.
struct SignedReleaseStatement {
  std::string Statement;
  std::string Signature;
  std::string KeyID;

  bool operator==(const SignedReleaseStatement&) const = default;
  bool empty() const { return Statement.empty() && Signature.empty() && KeyID.empty(); }
};

struct WindowsManagedVersion {
  std::string WindowsVersion;
  std::string WinApiCompareVersion;

  bool operator==(const WindowsManagedVersion&) const = default;
};

struct PackageRequest {
  std::string CurrentPackageName;
  std::string AtReleaseDate;
  std::string ForcedPackageVersion;
  model::MachineInfo Machine;
  model::RequestContext Context;
};

struct CrashReportRequest {
  std::optional<std::vector<uint8_t>> Report;  // the run's log; null when absent
  std::string OS;
  model::RequestContext Context;
};

struct InstallationReportRequest {
  std::string PackageName;
  model::MachineInfo Machine;
  std::string OS;
  model::RequestContext Context;
};

struct WindowsVersionsRequest {
  model::RequestContext Context;
};

struct DownloadToolReleaseFileRequest {
  std::string ToolName;
  std::string OS;
  model::RequestContext Context;
};

// What a delta package rebuilds, answered beside the delta package's file when the request
// named the installed package; absent with a full package. Optional: engines that do not
// know it ignore it.
struct DeltaInfo {
  std::string TargetPackageName;  // the package the delta stands for
  uint64_t TargetImageSize = 0;   // its uncompressed image
  std::string TargetImageChecksum;
  std::string ChecksumAlgorithm;  // of both image digests
  uint64_t TargetPackageSize = 0;  // its full package file: the transfer a delta saves
  uint64_t SourceImageSize = 0;    // the installed image the patch applies to
  std::string SourceImageChecksum;

  bool operator==(const DeltaInfo&) const = default;
};

struct PackageResponse {
  int StatusCode = 0;
  std::string Message;
  int BusinessCode = 0;
  std::string BusinessMessage;
  FileRequestInfo File;
  model::Manifest Manifest;
  std::optional<DeltaInfo> Delta;
  SignedReleaseStatement SignedStatement;

  Result<std::vector<uint8_t>> Bytes() const;
};

struct CrashReportResponse {
  int StatusCode = 0;
  std::string Message;

  Result<std::vector<uint8_t>> Bytes() const;
};

struct InstallationReportResponse {
  int StatusCode = 0;
  std::string Message;

  Result<std::vector<uint8_t>> Bytes() const;
};

struct WindowsVersionsResponse {
  int StatusCode = 0;
  std::string Message;
  int BusinessCode = 0;
  std::string BusinessMessage;
  std::optional<std::vector<WindowsManagedVersion>> Versions;

  Result<std::vector<uint8_t>> Bytes() const;
};

struct DownloadReleaseFileResponse {
  int StatusCode = 0;
  std::string Message;
  int BusinessCode = 0;
  std::string BusinessMessage;
  std::string Url;
  SignedReleaseStatement SignedStatement;

  Result<std::vector<uint8_t>> Bytes() const;
};

// ---- business errors ----

struct BusinessErrorDetail {
  int Code = 0;
  std::string Message;
};
// An expected business code: an Error of kind Business whose text is the server's message
// unchanged, with the code in its detail.
Error BusinessError(int code, std::string message);
// The code of a business error; nullopt for any other error.
std::optional<int> BusinessErrorCode(const Error& error);

// ---- request primitives ----

// An HTTP answer: the status (-1 when no response arrived) and the body, with the error of
// the request (a transport failure, a cancellation, or the failure to read the body).
struct RequestOutcome {
  int status = -1;
  std::vector<uint8_t> body;
  Status error;
  // The HTTP client refused the URL (not an http or https URL): never retried.
  bool refused = false;
};

// The largest answer the request primitives keep: JSON documents are far smaller, and an
// answer without end must not grow the engine without end.
inline constexpr uint64_t kMaxResponseBodyBytes = 8 * 1024 * 1024;
// A request that receives nothing for this long is a transport failure, retried as one: a
// server that takes a request and never answers cannot hold a run for ever. The same limit
// as downloads have.
inline constexpr long kRequestLowSpeedSeconds = 60;

// How long a report (crash or installation) may take, retries included: a report is best
// effort, and a server that cannot take it must not hold the run's result.
inline constexpr long long kReportTimeLimitMs = 30000;

// POSTs `body` (JSON, "application/json") / GETs `url` through the shared client. The first
// transport failure of the process (no answer at all, or nothing received for the
// low-speed limit) runs proxy discovery once; from then on every request is retried every
// 3 seconds until a response arrives or `token` is triggered. An answer larger
// than kMaxResponseBodyBytes is a read failure; a URL the client refuses fails at once.
RequestOutcome SendJSONBytesRequest(const CancellationToken& token, const std::string& url,
                                    std::string body, const Logger& logger);
template <typename T>
RequestOutcome SendJSONRequest(const CancellationToken& token, const std::string& url,
                               const T& body, const Logger& logger) {
  return SendJSONBytesRequest(token, url, json::Marshal(body), logger);
}
RequestOutcome SendGETRequest(const CancellationToken& token, const std::string& url,
                              const Logger& logger);

// ---- endpoint calls ----

struct PackageInfo {
  FileRequestInfo File;
  model::Manifest Manifest;
  std::optional<DeltaInfo> Delta;
  SignedReleaseStatement SignedStatement;
};

Result<PackageInfo> SendPackageRequestInfo(const CancellationToken& token,
                                           const std::string& currentPackageName,
                                           const std::string& atReleaseDate,
                                           const std::string& forcedPackageVersion,
                                           const model::MachineInfo& machine,
                                           const model::RequestContext& requestContext,
                                           const Logger& logger);
// The two reports give up after kReportTimeLimitMs (an attempt in flight then included),
// with the error "<kind> request to <url> got no answer within <n> seconds".
Status SendCrashReportRequest(const CancellationToken& token, const std::string& os,
                              std::optional<std::vector<uint8_t>> report,
                              const model::RequestContext& requestContext, const Logger& logger);
Status SendInstallationReportRequest(const CancellationToken& token, const std::string& os,
                                     const std::string& packageName,
                                     const model::MachineInfo& machine,
                                     const model::RequestContext& requestContext,
                                     const Logger& logger);
Result<std::vector<WindowsManagedVersion>> SendWindowsVersionsRequest(
    const CancellationToken& token, const WindowsVersionsRequest& request, const Logger& logger);
// The URL of the tool's file request info document.
Result<std::string> SendDownloadToolReleaseFileRequest(const CancellationToken& token,
                                                       const std::string& toolName,
                                                       const std::string& os,
                                                       const model::RequestContext& requestContext,
                                                       const Logger& logger);
// The same request, with the release statement that comes with the URL.
struct ToolReleaseInfo {
  std::string Url;
  SignedReleaseStatement SignedStatement;
};
Result<ToolReleaseInfo> SendDownloadToolRequest(const CancellationToken& token,
                                                const std::string& toolName, const std::string& os,
                                                const model::RequestContext& requestContext,
                                                const Logger& logger);

// GETs `url`; on HTTP 200 reports progress 1.0 and returns the body, otherwise the error
// "received status code %d".
Result<std::vector<uint8_t>> DownloadFileInMemory(const CancellationToken& token,
                                                  const std::string& url,
                                                  const utils::Progression& progress,
                                                  const Logger& logger);

// A chain of redirecting file request info documents is followed this far, as HTTP
// redirects are: the next redirecting document ends the chain with an error.
inline constexpr int kMaxFileRequestInfoRedirects = 10;

// A file request info document and its raw JSON, after following the redirecting documents
// (at most kMaxFileRequestInfoRedirects; the token is checked between two documents).
struct RawFileRequestInfo {
  FileRequestInfo info;
  std::vector<uint8_t> raw;
};
Result<RawFileRequestInfo> getRawFileRequestInfoWithRedirections(const CancellationToken& token,
                                                                 const std::string& url,
                                                                 const utils::Progression& progress,
                                                                 const Logger& logger);

// ---- connection state ----

using ConnectionState = int;
inline constexpr ConnectionState kConnectionConnected = 0;
inline constexpr ConnectionState kConnectionDisconnected = 1;
using ConnectionStateCallback = std::function<void(ConnectionState)>;

struct ConnectionStateWithError {
  ConnectionState state = kConnectionConnected;
  std::optional<Error> err;
};

// Creates the hand-off and starts the listener task, which calls `callback` (on its own
// task) each time the state differs from the last one reported. Called once at start-up;
// fails when the listener's thread cannot be started.
Status ListenConnectionState(ConnectionStateCallback callback, const Logger& logger);
// Hands a state to the listener and waits until it has taken it; does nothing when no
// listener was started. Used by request and download code.
void ReportConnectionState(ConnectionState state, std::optional<Error> err);

// ---- field tables ----

constexpr auto JsonFields(std::type_identity<FileRequestInfo>) {
  using R = FileRequestInfo;
  return json::Fields<R>(
      "FileRequestInfo", json::Field("URL", &R::URL), json::Field("Version", &R::Version),
      json::Field("Checksum", &R::Checksum), json::Field("ChecksumAlgorithm", &R::ChecksumAlgorithm),
      json::Field("EncryptedFileChecksum", &R::EncryptedFileChecksum),
      json::Field("EncryptedFileSize", &R::EncryptedFileSize),
      json::Field("EncryptionAlgorithm", &R::EncryptionAlgorithm), json::Field("Size", &R::Size),
      json::Field("Redirect", &R::Redirect));
}

constexpr auto JsonFields(std::type_identity<SignedReleaseStatement>) {
  using R = SignedReleaseStatement;
  return json::Fields<R>("SignedReleaseStatement", json::Field("Statement", &R::Statement),
                         json::Field("Signature", &R::Signature), json::Field("KeyID", &R::KeyID));
}

constexpr auto JsonFields(std::type_identity<WindowsManagedVersion>) {
  using R = WindowsManagedVersion;
  return json::Fields<R>("WindowsManagedVersion",
                         json::Field("WindowsVersion", &R::WindowsVersion),
                         json::Field("WinApiCompareVersion", &R::WinApiCompareVersion));
}

constexpr auto JsonFields(std::type_identity<PackageRequest>) {
  using R = PackageRequest;
  return json::Fields<R>("PackageRequest", json::Field("CurrentPackageName", &R::CurrentPackageName),
                         json::Field("AtReleaseDate", &R::AtReleaseDate),
                         json::Field("ForcedPackageVersion", &R::ForcedPackageVersion),
                         json::Field("Machine", &R::Machine), json::Field("Context", &R::Context));
}

constexpr auto JsonFields(std::type_identity<CrashReportRequest>) {
  using R = CrashReportRequest;
  return json::Fields<R>("CrashReportRequest", json::Field("Report", &R::Report),
                         json::Field("OS", &R::OS), json::Field("Context", &R::Context));
}

constexpr auto JsonFields(std::type_identity<InstallationReportRequest>) {
  using R = InstallationReportRequest;
  return json::Fields<R>("InstallationReportRequest", json::Field("PackageName", &R::PackageName),
                         json::Field("Machine", &R::Machine), json::Field("OS", &R::OS),
                         json::Field("Context", &R::Context));
}

constexpr auto JsonFields(std::type_identity<WindowsVersionsRequest>) {
  using R = WindowsVersionsRequest;
  return json::Fields<R>("WindowsVersionsRequest", json::Field("Context", &R::Context));
}

constexpr auto JsonFields(std::type_identity<DownloadToolReleaseFileRequest>) {
  using R = DownloadToolReleaseFileRequest;
  return json::Fields<R>("DownloadToolReleaseFileRequest", json::Field("ToolName", &R::ToolName),
                         json::Field("OS", &R::OS), json::Field("Context", &R::Context));
}

constexpr auto JsonFields(std::type_identity<DeltaInfo>) {
  using R = DeltaInfo;
  return json::Fields<R>("DeltaInfo", json::Field("TargetPackageName", &R::TargetPackageName),
                         json::Field("TargetImageSize", &R::TargetImageSize),
                         json::Field("TargetImageChecksum", &R::TargetImageChecksum),
                         json::Field("ChecksumAlgorithm", &R::ChecksumAlgorithm),
                         json::Field("TargetPackageSize", &R::TargetPackageSize),
                         json::Field("SourceImageSize", &R::SourceImageSize),
                         json::Field("SourceImageChecksum", &R::SourceImageChecksum));
}

constexpr auto JsonFields(std::type_identity<PackageResponse>) {
  using R = PackageResponse;
  return json::Fields<R>("PackageResponse", json::Field("StatusCode", &R::StatusCode),
                         json::Field("Message", &R::Message),
                         json::Field("BusinessCode", &R::BusinessCode),
                         json::Field("BusinessMessage", &R::BusinessMessage),
                         json::Field("File", &R::File), json::Field("Manifest", &R::Manifest),
                         json::Field("Delta", &R::Delta),
                         json::Field("SignedStatement", &R::SignedStatement));
}

constexpr auto JsonFields(std::type_identity<CrashReportResponse>) {
  using R = CrashReportResponse;
  return json::Fields<R>("CrashReportResponse", json::Field("StatusCode", &R::StatusCode),
                         json::Field("Message", &R::Message));
}

constexpr auto JsonFields(std::type_identity<InstallationReportResponse>) {
  using R = InstallationReportResponse;
  return json::Fields<R>("InstallationReportResponse", json::Field("StatusCode", &R::StatusCode),
                         json::Field("Message", &R::Message));
}

constexpr auto JsonFields(std::type_identity<WindowsVersionsResponse>) {
  using R = WindowsVersionsResponse;
  return json::Fields<R>("WindowsVersionsResponse", json::Field("StatusCode", &R::StatusCode),
                         json::Field("Message", &R::Message),
                         json::Field("BusinessCode", &R::BusinessCode),
                         json::Field("BusinessMessage", &R::BusinessMessage),
                         json::Field("Versions", &R::Versions));
}

constexpr auto JsonFields(std::type_identity<DownloadReleaseFileResponse>) {
  using R = DownloadReleaseFileResponse;
  return json::Fields<R>("DownloadReleaseFileResponse", json::Field("StatusCode", &R::StatusCode),
                         json::Field("Message", &R::Message),
                         json::Field("BusinessCode", &R::BusinessCode),
                         json::Field("BusinessMessage", &R::BusinessMessage),
                         json::Field("Url", &R::Url),
                         json::Field("SignedStatement", &R::SignedStatement));
}

}  // namespace tolvar::network
