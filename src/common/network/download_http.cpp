// The resumable downloader on the shared HTTP client: HEAD, then a GET that resumes a
// partial local file with a byte range when the server accepts ranges, the digest computed
// while the bytes are written (a resumed part is read back once), and the whole run on a
// thread of its own while the caller polls the counters.
#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "common/network/download.h"
#include "common/network/download_internal.h"
#include "common/network/network_internal.h"
#include "common/network/state.h"
#include "common/utils/files.h"
#include "common/utils/text.h"
#include "platform/files.h"
#include "platform/digest.h"
#include "platform/machine.h"

namespace tolvar::network {

namespace {

struct NetworkErrorDetail {};
struct OverBoundDetail {};
struct ContentLengthDetail {
  uint64_t announced = 0;
};

// Reading back a resumed part or a complete local file for its digest.
constexpr size_t kReadChunkSize = 256 * 1024;
// A connection that cannot be made is given up as a network error (the caller retries), as
// is one that stays below the rate floor (kDownloadRateFloorBytesPerSecond).
constexpr int kConnectTimeoutSeconds = 30;

// The digest of the request's algorithm, or none when the request names no checksum.
class Digest {
 public:
  explicit Digest(std::string_view algorithm) {
    if (auto digest = platform::Digest::Create(algorithm)) digest_ = std::move(*digest);
  }

  bool enabled() const { return digest_.has_value(); }
  void Reset() {
    if (digest_) digest_->Reset();
  }
  void Update(const void* data, size_t size) {
    if (digest_) digest_->Update(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
  }
  std::vector<uint8_t> Final() { return digest_ ? digest_->Final() : std::vector<uint8_t>{}; }

 private:
  std::optional<platform::Digest> digest_;
};

bool IsSuccess(int status) { return status >= 200 && status < 300; }

// One HEAD or GET of the download through the shared client.
struct Call {
  const DownloadRequest* request = nullptr;
  const char* method = "GET";
  std::string range;
  std::function<bool(const uint8_t*, size_t)> onBody;
  HttpResponseHead head;  // of the final response, known before its body
  HttpResponse response;
  bool cancelled = false;

  // Runs the request; the error is the transfer's failure (not a bad status).
  std::optional<Error> Perform(const HttpClient& client, const Logger& logger) {
    HttpRequest http;
    http.method = method;
    http.url = request->url;
    http.headers.emplace_back("User-Agent", request->userAgent);
    if (!range.empty()) http.headers.emplace_back("Range", range);
    http.connectTimeoutSeconds = kConnectTimeoutSeconds;
    http.lowSpeedSeconds = static_cast<int>(DownloadLowSpeedSeconds());
    http.lowSpeedBytesPerSecond = kDownloadRateFloorBytesPerSecond;
    http.onResponse = [this](const HttpResponseHead& arrived) {
      head = arrived;
      return true;
    };
    // A body nobody asked for (HEAD has none) is dropped rather than kept in memory.
    http.onData = onBody ? onBody : [](const uint8_t*, size_t) { return true; };
    http.onProgress = [this](uint64_t, uint64_t) {
      if (!request->token.IsCancelled()) return true;
      cancelled = true;
      return false;
    };
    response = client.Do(http, logger);
    if (!response.error) return std::nullopt;
    const std::string word = internal::MethodWord(method);
    if (cancelled) return Errorf("{} {}: request canceled", word, Quote(request->url));
    return response.networkFailure ? NetworkError(response.error->message())
                                   : *response.error;
  }
};

class HttpTransfer : public DownloadTransfer {
 public:
  HttpTransfer(DownloadRequest request, Logger logger)
      : request_(std::move(request)), logger_(std::move(logger)), client_(SharedClient()) {}

  ~HttpTransfer() override {
    if (thread_.joinable()) thread_.join();
  }

  void Begin() {
    thread_ = std::thread([this] {
      Status outcome = Run();
      std::lock_guard lock(mutex_);
      if (!outcome) error_ = outcome.error();
      headersHandled_ = true;
      complete_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return headersHandled_; });
  }

  uint64_t BytesComplete() const override { return resumed_ + received_; }
  uint64_t Size() const override { return size_; }
  bool IsComplete() const override { return complete_; }
  std::optional<Error> Err() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void HeadersHandled() {
    std::lock_guard lock(mutex_);
    headersHandled_ = true;
    changed_.notify_all();
  }

  Status Run() {
    const std::string& path = request_.fileName;
    const uint64_t expected = request_.expectedSize;

    // HEAD: the remote size and whether ranges are accepted. An answer outside 2xx says
    // nothing about the file and is ignored.
    Call head;
    head.request = &request_;
    head.method = "HEAD";
    uint64_t remote = 0;
    bool remoteKnown = false;
    bool acceptRanges = false;
    if (auto failed = head.Perform(*client_, logger_)) return *failed;
    if (IsSuccess(head.response.status)) {
      const auto& headers = head.response.headers;
      if (auto it = headers.find("content-length"); it != headers.end()) {
        char* end = nullptr;
        unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
        if (end && *end == '\0' && !it->second.empty()) {
          remote = value;
          remoteKnown = true;
        }
      }
      auto ranges = headers.find("accept-ranges");
      acceptRanges = ranges != headers.end() && utils::AsciiLower(ranges->second) == "bytes";
    }
    if (expected != 0 && remoteKnown && remote != expected) {
      return ContentLengthError("HEAD", remote, expected);
    }
    if (request_.maxBytes && remoteKnown && remote > *request_.maxBytes) {
      // Neither this file nor what was kept of it can ever be had.
      (void)utils::RemoveFile(path);
      return OverBoundError(
          fmt::format("{} is {} bytes, more than the {} bytes this download may bring",
                      Quote(request_.url), remote, *request_.maxBytes));
    }
    if (!remoteKnown && expected != 0) {
      remote = expected;
      remoteKnown = true;
    }
    if (remoteKnown) size_ = remote;

    if (request_.createFolders) {
      RETURN_IF_ERROR(platform::CreateDirectories(platform::DirName(path), utils::kFolderPerm));
    }
    uint64_t existing = 0;
    if (auto info = platform::Lstat(path)) {
      if (info->isSymlink) {
        // A partial download is resumed in place: through a link it would be written into
        // whatever file the link names.
        logger_.Log("removing the link {}: a download is never written through a link", path);
        RETURN_IF_ERROR(platform::DeleteFileW(path));
      } else {
        existing = static_cast<uint64_t>(info->size);
      }
    } else if (!utils::IsNotExistError(info.error())) {
      return info.error();
    }

    Digest digest(request_.checksumAlgorithm);
    if (existing > 0 && remoteKnown) {
      if (existing > remote) {
        return Errorf("Existing file ({} bytes) is larger than remote ({} bytes)", existing,
                      remote);
      }
      if (existing == remote) {
        // Already complete: only verified.
        resumed_ = existing;
        HeadersHandled();
        RETURN_IF_ERROR(HashFile(path, existing, digest));
        return Verify(digest);
      }
    }
    const bool resume = existing > 0 && acceptRanges;
    if (resume) {
      RETURN_IF_ERROR(HashFile(path, existing, digest));
      resumed_ = existing;
    }

    // GET. The file is opened only once a successful answer is known, so that an error page
    // never replaces a partial file.
    Call get;
    get.request = &request_;
    get.method = "GET";
    if (resume) get.range = fmt::format("bytes={}-", existing);
    platform::File file;
    std::optional<Error> bodyError;
    bool removeFile = false;
    get.onBody = [&](const uint8_t* data, size_t size) -> bool {
      if (resume && get.head.status == 416) return true;  // the range starts at the end: no body
      if (!file.IsOpen()) {
        if (!IsSuccess(get.head.status)) {
          bodyError = Errorf("server returned {} {}", get.head.status, get.head.reason);
          return false;
        }
        const bool append = resume && get.head.status == 206;
        if (!append) {
          resumed_ = 0;
          digest.Reset();
        }
        const int64_t length = get.head.contentLength;
        if (length >= 0) {
          uint64_t total = static_cast<uint64_t>(length) + (append ? existing : 0);
          if (expected != 0 && total != expected) {
            bodyError = ContentLengthError("GET", total, expected);
            return false;
          }
          size_ = total;
        }
        auto opened = platform::File::Open(
            path,
            platform::kOpenWriteOnly | platform::kOpenCreate | platform::kOpenNoLink |
                (append ? 0 : platform::kOpenTruncate),
            utils::kWritePerm);
        if (!opened) {
          bodyError = opened.error();
          return false;
        }
        file = std::move(*opened);
        if (append) {
          if (Status seeked = file.Seek(static_cast<int64_t>(existing)); !seeked) {
            bodyError = seeked.error();
            return false;
          }
        }
        HeadersHandled();
      }
      if (Status written = file.Write(std::span<const uint8_t>(data, size)); !written) {
        bodyError = written.error();
        return false;
      }
      digest.Update(data, size);
      received_ += size;
      platform::CrashPoint("download-written");
      // A body longer than announced (or endless) is not this file: drop what was written
      // so that the next attempt starts clean.
      if (expected != 0 && resumed_ + received_ > expected) {
        bodyError = ContentLengthError("GET", resumed_ + received_, expected);
        removeFile = true;
        return false;
      }
      // A file without an announced end (or a bound below its size) stops at its bound.
      if (request_.maxBytes && resumed_ + received_ > *request_.maxBytes) {
        bodyError = OverBoundError(fmt::format(
            "{} sends more than the {} bytes this download may bring: stopped and removed",
            Quote(request_.url), *request_.maxBytes));
        removeFile = true;
        return false;
      }
      return true;
    };
    std::optional<Error> failed = get.Perform(*client_, logger_);
    const HttpResponse& got = get.response;
    Status closed = file.IsOpen() ? file.Close() : Ok();
    if (removeFile) (void)utils::RemoveFile(path);
    if (bodyError && !get.cancelled) return *bodyError;
    if (failed) return *failed;
    if (resume && got.status == 416) {
      // Nothing after the local file's end. The answer's "Content-Range: bytes */SIZE" says
      // whether the file is complete (then the digest decides) or longer than the remote.
      uint64_t remoteSize = 0;
      if (auto it = got.headers.find("content-range"); it != got.headers.end()) {
        if (auto star = it->second.find("*/"); star != std::string::npos) {
          remoteSize = std::strtoull(it->second.c_str() + star + 2, nullptr, 10);
        }
      }
      if (remoteSize != existing) {
        if (remoteSize != 0 && remoteSize < existing) {
          return Errorf("Existing file ({} bytes) is larger than remote ({} bytes)", existing,
                        remoteSize);
        }
        return Errorf("server returned {} {}", got.status, got.reason);
      }
      resumed_ = existing;
      received_ = 0;
      size_ = existing;
      return Verify(digest);
    }
    if (!IsSuccess(got.status)) return Errorf("server returned {} {}", got.status, got.reason);
    if (!closed) return closed.error();
    if (received_ == 0 && !(resume && got.status == 206)) {
      if (expected != 0 && got.contentLength >= 0 &&
          static_cast<uint64_t>(got.contentLength) != expected) {
        return ContentLengthError("GET", static_cast<uint64_t>(got.contentLength), expected);
      }
      // An empty body: the file is the empty file.
      resumed_ = 0;
      digest.Reset();
      RETURN_IF_ERROR(utils::Write(path, std::string_view()));
    }
    if (size_ != 0 && BytesComplete() != size_) {
      return NetworkError(fmt::format("Get {}: the transfer ended after {} of {} bytes",
                                      Quote(request_.url), BytesComplete(), size_.load()));
    }
    if (size_ == 0) size_ = BytesComplete();
    return Verify(digest);
  }

  // Feeds the first `size` bytes of the file to the digest.
  Status HashFile(const std::string& path, uint64_t size, Digest& digest) {
    if (!digest.enabled()) return Ok();
    ASSIGN_OR_RETURN(platform::File file,
                     platform::File::Open(path, platform::kOpenReadOnly | platform::kOpenNoLink));
    std::vector<uint8_t> buffer(kReadChunkSize);
    uint64_t left = size;
    while (left > 0) {
      if (request_.token.IsCancelled()) {
        return Errorf("Get {}: request canceled", Quote(request_.url));
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      ASSIGN_OR_RETURN(size_t n, file.Read(std::span<uint8_t>(buffer.data(), want)));
      if (n == 0) break;
      digest.Update(buffer.data(), n);
      left -= n;
    }
    return Ok();
  }

  Status Verify(Digest& digest) {
    if (!digest.enabled()) return Ok();
    std::vector<uint8_t> actual = digest.Final();
    if (actual == request_.checksum) return Ok();
    if (request_.removeOnError) (void)utils::RemoveFile(request_.fileName);
    return Errorf("Checksum mismatch: {} digest of {} is {}, expected {}",
                  request_.checksumAlgorithm, request_.fileName, utils::HexEncode(actual),
                  utils::HexEncode(request_.checksum));
  }

  DownloadRequest request_;
  Logger logger_;
  std::shared_ptr<HttpClient> client_;
  std::atomic<uint64_t> resumed_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> size_{0};
  std::atomic<bool> complete_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool headersHandled_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

class HttpDownloader : public Downloader {
 public:
  std::shared_ptr<DownloadTransfer> Start(const DownloadRequest& request,
                                          const Logger& logger) override {
    auto transfer = std::make_shared<HttpTransfer>(request, logger);
    transfer->Begin();
    return transfer;
  }
};

}  // namespace

Error NetworkError(std::string message) {
  return Error(ErrorKind::Generic, std::move(message), std::nullopt, std::nullopt,
               NetworkErrorDetail{});
}

bool IsNetworkError(const Error& error) {
  return std::any_cast<NetworkErrorDetail>(&error.detail()) != nullptr;
}

Error OverBoundError(std::string message) {
  return Error(ErrorKind::Generic, std::move(message), std::nullopt, std::nullopt,
               OverBoundDetail{});
}

bool IsOverBoundError(const Error& error) {
  return std::any_cast<OverBoundDetail>(&error.detail()) != nullptr;
}

Error ContentLengthError(std::string_view method, uint64_t announced, uint64_t expected) {
  return Error(ErrorKind::Generic,
               fmt::format("Bad content length in {} response: {}, expected {}", method,
                           announced, expected),
               std::nullopt, std::nullopt, ContentLengthDetail{announced});
}

std::optional<uint64_t> AnnouncedLength(const Error& error) {
  if (const auto* detail = std::any_cast<ContentLengthDetail>(&error.detail())) {
    return detail->announced;
  }
  return std::nullopt;
}

Status DownloadRequest::SetChecksum(std::string_view algorithm, std::vector<uint8_t> digest) {
  if (!platform::Digest::IsSupported(algorithm)) {
    return Errorf("Unsupported hashing algorithm: {}", algorithm);
  }
  checksumAlgorithm = std::string(algorithm);
  checksum = std::move(digest);
  return Ok();
}

std::shared_ptr<Downloader> NewHttpDownloader() { return std::make_shared<HttpDownloader>(); }

}  // namespace tolvar::network
