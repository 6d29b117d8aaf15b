/*
 * Sends the engine's requests to the suite server and turns the answers into records or errors. An
 * endpoint call marshals its request, and callEndpoint posts it, then checks in turn the
 * transport, the HTTP status, the JSON and the status inside the document; calls whose answer has
 * a business code check that last. Beneath them sendWithDiscovery makes a first attempt and, if no
 * response comes, switches the process to retry mode, after which sendRequest repeats until it has
 * a response, a cancellation or a passed time limit. The retry mode and the HTTP client are shared
 * by all requests here.
 */
#include "common/network/api.h"

#include <algorithm>
#include <array>

#include "base/clock.h"
#include "common/network/network_internal.h"
#include "common/network/state.h"
#include "common/utils/json.h"
#include "common/utils/tasks.h"

namespace tolvar::network {

namespace {

constexpr long long kRetryPauseMs = 3000;

template <typename T>
Result<std::vector<uint8_t>> ToBytes(const T& record) {
  std::string text = json::Marshal(record);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// When a request must have its answer by, for the requests that may not wait without end.
struct TimeLimit {
  // An absolute moment, so the pauses, the repeated attempts and the proxy discovery all draw on
  // the same allowance.
  Clock::TimePoint deadline;
  // The length the deadline was made from, kept for the error text.
  long long ms = 0;
};

Error NoAnswerInTime(std::string_view kind, const std::string& url, const TimeLimit& limit) {
  // Rounds up to whole seconds, so that a short limit is not shown as 0: 30000 ms gives 30, 1500
  // ms gives 2 and 1 ms gives 1.
  return Errorf("{} request to {} got no answer within {} seconds", kind, url,
                (limit.ms + 999) / 1000);
}

// One attempt, repeated every 3 seconds in retry mode until a response arrives (or the time
// limit, when there is one, has passed).
RequestOutcome sendRequest(const CancellationToken& token, const HttpRequest& request,
                           bool retryMode, std::string_view kind,
                           const std::optional<TimeLimit>& limit, const Logger& logger) {
  // A copy, because the caller's request is const and the time limit has to be attached as a
  // progress callback.
  HttpRequest bounded = request;
  if (limit) {
    // An attempt in flight is given up too once the limit has passed.
    bounded.onProgress = [deadline = limit->deadline](uint64_t, uint64_t) {
      // Returning false makes the client abort the transfer, which comes back as response.aborted
      // below.
      return GetClock().Now() < deadline;
    };
  }
  for (;;) {
    HttpResponse response = SharedClient()->Do(bounded, logger);
    // The refused flag goes up with the error, so that sendWithDiscovery does not take the status
    // -1 for a lost connection and start discovery for a URL that can never work.
    if (response.refused) return {-1, {}, *response.error, true};
    // Tested before the transport failure: an attempt stopped by the deadline must end with the
    // time limit's error and not go into another retry.
    if (limit && response.aborted) return {-1, {}, NoAnswerInTime(kind, request.url, *limit)};
    if (response.TransportFailed()) {
      // Status -1 with an error and without the refused flag is what tells sendWithDiscovery that
      // there was no response.
      if (!retryMode) return {-1, {}, *response.error};
      // Reported before the pause, so that the listener hears of the lost connection while the
      // request waits and not after it.
      ReportConnectionState(kConnectionDisconnected, response.error);
      SleepForMs(kRetryPauseMs);
      // The client is not given the token, so a cancellation takes effect here, after a failed
      // attempt and its pause. An attempt that gets a response returns it even if the token was
      // triggered meanwhile.
      if (token.IsCancelled()) {
        return {-1, {}, TaskCancelledError(fmt::format("{} request has been cancelled", kind))};
      }
      // Checked after the pause, so no new attempt starts past the deadline. With 30000 ms and
      // attempts that fail at once in retry mode, they start at about 0, 3, 6 and so on up to 27
      // seconds, and the check at 30 ends the loop.
      if (limit && GetClock().Now() >= limit->deadline) {
        return {-1, {}, NoAnswerInTime(kind, request.url, *limit)};
      }
      continue;
    }
    // Any response proves the connection, an HTTP error status included.
    ReportConnectionState(kConnectionConnected, std::nullopt);
    // The real status is kept beside the error. Being 0 or more, it keeps a body that could not be
    // read from being treated as a missing connection.
    if (response.error) return {response.status, {}, *response.error};
    logger.Log("{} request succeeded with status code {}", kind, response.status);
    // The status is not judged here: a 404 or 500 also leaves with Ok, and the callers compare it
    // with 200.
    return {response.status, std::move(response.body), Ok()};
  }
}

RequestOutcome sendWithDiscovery(const CancellationToken& token, const HttpRequest& request,
                                 std::string_view kind, const std::optional<TimeLimit>& limit,
                                 const Logger& logger) {
  // Read once before the attempt. If the process is in retry mode already, sendRequest does all
  // the repeating and its outcome is final.
  bool retryMode = RetryMode();
  RequestOutcome outcome = sendRequest(token, request, retryMode, kind, limit, logger);
  // Only a transport failure (no response at all) outside retry mode starts discovery; a
  // response whose body could not be read is returned as it is.
  if (outcome.error.has_value() || retryMode || outcome.status >= 0 || outcome.refused) {
    return outcome;
  }
  // The first transport failure of the process.
  internal::EnterRetryModeAndDiscoverProxy(logger);
  // Passes true because the local retryMode still holds the value from before the switch. The
  // limit is the same object, so the time spent on the first attempt and on discovery is not given
  // back.
  return sendRequest(token, request, true, kind, limit, logger);
}

// Sets the two bounds that keep a bad server from holding the engine: the largest body kept, and
// the time without data after which an attempt fails.
HttpRequest jsonRequest(const std::string& url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.headers = {{"Content-Type", "application/json"}};
  request.maxBodyBytes = kMaxResponseBodyBytes;
  request.lowSpeedSeconds = RequestLowSpeedSeconds();
  return request;
}

// Steps shared by the endpoint calls: the HTTP status, the decoding, the response status.
// With `timeLimitMs`, the request gives up once that time has passed.
template <typename Response>
Result<Response> callEndpoint(const CancellationToken& token, const std::string& url,
                              const std::string& body, const Logger& logger,
                              std::optional<long long> timeLimitMs = std::nullopt) {
  std::optional<TimeLimit> limit;
  if (timeLimitMs) {
    // The deadline is fixed before the first attempt. Without timeLimitMs the limit stays empty,
    // and a request in retry mode goes on until a response or a cancellation.
    limit = TimeLimit{GetClock().Now() + std::chrono::milliseconds(*timeLimitMs), *timeLimitMs};
  }
  RequestOutcome outcome = sendWithDiscovery(token, jsonRequest(url, body), "JSON", limit, logger);
  // The field named error is a Status, which is true on success; the negation therefore means that
  // the request failed.
  if (!outcome.error) return outcome.error.error();
  // The body of any other status is dropped undecoded, so a message the server put there does not
  // reach the error.
  if (outcome.status != 200) return Errorf("received status code {}", outcome.status);
  Response response;
  // The callback leaves the parsed document unused and decodes the record from the raw bytes, so a
  // body has to pass both steps.
  Status parsed = utils::ParseJSONBytes(
      std::span<const uint8_t>(outcome.body), [&](const nlohmann::json&) -> Status {
        auto decoded = json::Unmarshal<Response>(std::string_view(
            reinterpret_cast<const char*>(outcome.body.data()), outcome.body.size()));
        if (!decoded) return decoded.error();
        response = std::move(*decoded);
        return Ok();
      });
  if (!parsed) return parsed.error();
  // The document carries a status of its own, which can report a failure under HTTP 200. A record
  // still holding its initial 0 fails here too.
  if (response.StatusCode != 200) {
    return Errorf("received status code {}, message: {}", response.StatusCode, response.Message);
  }
  return response;
}

// The business code of a response: nothing for 0, else the business or unexpected error.
template <typename Response>
std::optional<Error> businessFailure(const Response& response, std::span<const int> expected) {
  // The caller's list decides the kind of error. Code 30 is a business error with the package
  // list, but with the other list it becomes a plain error whose code is found in the text alone.
  if (response.BusinessCode == 0) return std::nullopt;
  if (std::find(expected.begin(), expected.end(), response.BusinessCode) != expected.end()) {
    return BusinessError(response.BusinessCode, response.BusinessMessage);
  }
  return Errorf("received business code {}, message: {}", response.BusinessCode,
                response.BusinessMessage);
}

// A code missing from the list still fails the call, but BusinessErrorCode then gives nullopt, so
// callers cannot branch on it.
constexpr std::array<int, 7> kPackageBusinessCodes = {10, 30, 31, 50, 51, 52, 53};
constexpr std::array<int, 1> kOtherBusinessCodes = {10};

}  // namespace

// Bytes marshals the record afresh. The result can differ from the text the server sent, which
// matters for anything compared byte for byte; getRawFileRequestInfoWithRedirections hands out the
// received bytes for that reason.
Result<std::vector<uint8_t>> FileRequestInfo::Bytes() const { return ToBytes(*this); }
Result<std::vector<uint8_t>> PackageResponse::Bytes() const { return ToBytes(*this); }
Result<std::vector<uint8_t>> CrashReportResponse::Bytes() const { return ToBytes(*this); }
Result<std::vector<uint8_t>> InstallationReportResponse::Bytes() const { return ToBytes(*this); }
Result<std::vector<uint8_t>> WindowsVersionsResponse::Bytes() const { return ToBytes(*this); }
Result<std::vector<uint8_t>> DownloadReleaseFileResponse::Bytes() const { return ToBytes(*this); }

Error BusinessError(int code, std::string message) {
  // Copied first, because the message is needed twice: as the error's text and, moved, in the
  // detail.
  std::string text = message;
  return Error(ErrorKind::Business, std::move(text), std::nullopt, std::nullopt,
               BusinessErrorDetail{code, std::move(message)});
}

std::optional<int> BusinessErrorCode(const Error& error) {
  if (!error.Is(ErrorKind::Business)) return std::nullopt;
  // The pointer form of any_cast gives null for a detail of another type instead of throwing, and
  // the function then falls through to nullopt.
  if (const auto* detail = std::any_cast<BusinessErrorDetail>(&error.detail())) return detail->Code;
  return std::nullopt;
}

// Has no time limit and does not check the status, so the caller must look at both error and
// status. The same holds for SendGETRequest.
RequestOutcome SendJSONBytesRequest(const CancellationToken& token, const std::string& url,
                                    std::string body, const Logger& logger) {
  return sendWithDiscovery(token, jsonRequest(url, std::move(body)), "JSON", std::nullopt, logger);
}

RequestOutcome SendGETRequest(const CancellationToken& token, const std::string& url,
                              const Logger& logger) {
  HttpRequest request;
  request.url = url;
  request.maxBodyBytes = kMaxResponseBodyBytes;
  request.lowSpeedSeconds = RequestLowSpeedSeconds();
  return sendWithDiscovery(token, request, "GET", std::nullopt, logger);
}

Result<PackageInfo> SendPackageRequestInfo(const CancellationToken& token,
                                           const std::string& currentPackageName,
                                           const std::string& atReleaseDate,
                                           const std::string& forcedPackageVersion,
                                           const model::MachineInfo& machine,
                                           const model::RequestContext& requestContext,
                                           const Logger& logger) {
  PackageRequest request{currentPackageName, atReleaseDate, forcedPackageVersion, machine,
                         requestContext};
  std::string url = EndpointUrl("/package");
  logger.Log("sending package request to url {}", url);
  ASSIGN_OR_RETURN(PackageResponse response,
                   callEndpoint<PackageResponse>(token, url, json::Marshal(request), logger));
  // Must come before the fields are used: a refused package still arrives with HTTP 200 and status
  // 200, and its File and Manifest need not be filled.
  if (auto failure = businessFailure(response, kPackageBusinessCodes)) return *failure;
  return PackageInfo{std::move(response.File), std::move(response.Manifest),
                     std::move(response.Delta), std::move(response.SignedStatement)};
}

Status SendCrashReportRequest(const CancellationToken& token, const std::string& os,
                              std::optional<std::vector<uint8_t>> report,
                              const model::RequestContext& requestContext, const Logger& logger) {
  CrashReportRequest request{std::move(report), os, requestContext};
  std::string url = EndpointUrl("/crashreport");
  logger.Log("sending crash report request to url {}", url);
  // With the time limit, the caller waits a bounded time even when the process is in retry mode.
  // The decoded answer is checked by callEndpoint and then dropped, as it carries no data.
  auto response = callEndpoint<CrashReportResponse>(token, url, json::Marshal(request), logger,
                                                    kReportTimeLimitMs);
  if (!response) return response.error();
  return Ok();
}

Status SendInstallationReportRequest(const CancellationToken& token, const std::string& os,
                                     const std::string& packageName,
                                     const model::MachineInfo& machine,
                                     const model::RequestContext& requestContext,
                                     const Logger& logger) {
  InstallationReportRequest request{packageName, machine, os, requestContext};
  std::string url = EndpointUrl("/installreport");
  logger.Log("sending installation report request to url {}", url);
  auto response = callEndpoint<InstallationReportResponse>(token, url, json::Marshal(request),
                                                           logger, kReportTimeLimitMs);
  if (!response) return response.error();
  return Ok();
}

Result<std::vector<WindowsManagedVersion>> SendWindowsVersionsRequest(
    const CancellationToken& token, const WindowsVersionsRequest& request, const Logger& logger) {
  std::string url = EndpointUrl("/windowsversions");
  logger.Log("sending windows versions request to url {}", url);
  ASSIGN_OR_RETURN(WindowsVersionsResponse response,
                   callEndpoint<WindowsVersionsResponse>(token, url, json::Marshal(request), logger));
  if (auto failure = businessFailure(response, kOtherBusinessCodes)) return *failure;
  // An absent or null list becomes an empty one, so callers cannot tell it from a server that
  // knows no versions.
  return response.Versions.value_or(std::vector<WindowsManagedVersion>{});
}

Result<std::string> SendDownloadToolReleaseFileRequest(const CancellationToken& token,
                                                       const std::string& toolName,
                                                       const std::string& os,
                                                       const model::RequestContext& requestContext,
                                                       const Logger& logger) {
  // Shares the request with SendDownloadToolRequest and drops the signed statement; a caller that
  // has to check the statement needs the other function.
  ASSIGN_OR_RETURN(ToolReleaseInfo release,
                   SendDownloadToolRequest(token, toolName, os, requestContext, logger));
  return release.Url;
}

Result<ToolReleaseInfo> SendDownloadToolRequest(const CancellationToken& token,
                                                const std::string& toolName, const std::string& os,
                                                const model::RequestContext& requestContext,
                                                const Logger& logger) {
  DownloadToolReleaseFileRequest request{toolName, os, requestContext};
  std::string url = EndpointUrl("/downloadtool");
  logger.Log("sending downloadtool request to url {}", url);
  ASSIGN_OR_RETURN(DownloadReleaseFileResponse response,
                   callEndpoint<DownloadReleaseFileResponse>(token, url, json::Marshal(request),
                                                             logger));
  if (auto failure = businessFailure(response, kOtherBusinessCodes)) return *failure;
  return ToolReleaseInfo{std::move(response.Url), std::move(response.SignedStatement)};
}

Result<std::vector<uint8_t>> DownloadFileInMemory(const CancellationToken& token,
                                                  const std::string& url,
                                                  const utils::Progression& progress,
                                                  const Logger& logger) {
  RequestOutcome outcome = SendGETRequest(token, url, logger);
  if (!outcome.error) return outcome.error.error();
  if (outcome.status != 200) return Errorf("received status code {}", outcome.status);
  // The callback may be empty. It is called once, after the whole body has arrived, so there are
  // no steps between and no call on failure.
  if (progress) progress(1.0f);
  return std::move(outcome.body);
}

Result<RawFileRequestInfo> getRawFileRequestInfoWithRedirections(const CancellationToken& token,
                                                                 const std::string& url,
                                                                 const utils::Progression& progress,
                                                                 const Logger& logger) {
  std::string next = url;
  // The counter holds the redirects followed so far. With the maximum of 10, up to 11 documents
  // are fetched: the one at url and ten more. If the eleventh still redirects, the call fails.
  for (int redirects = 0;; ++redirects) {
    if (redirects > 0 && token.IsCancelled()) {
      return TaskCancelledError("File request info download has been cancelled");
    }
    logger.Log("Download file request info (url: {})", next);
    // Each document of the chain reports progress 1.0, so the callback can see the end value
    // several times.
    ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, DownloadFileInMemory(token, next, progress, logger));
    ASSIGN_OR_RETURN(FileRequestInfo info,
                     json::Unmarshal<FileRequestInfo>(std::string_view(
                         reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    // The bytes are those of this last document, so record and raw text belong together; the
    // redirecting documents before it are not kept.
    if (!info.Redirect) return RawFileRequestInfo{std::move(info), std::move(bytes)};
    // A document that redirects to itself, or a loop, would be fetched without end.
    if (redirects == kMaxFileRequestInfoRedirects) {
      return Errorf("the file request info at {} still redirects after {} redirecting documents "
                    "(to {}): the chain is not followed further",
                    url, kMaxFileRequestInfoRedirects, info.URL);
    }
    // The address is used just as the document gives it, without being resolved against the
    // previous one, so a redirecting document has to hold a full URL.
    next = info.URL;
  }
}

}  // namespace tolvar::network
