// The resumable downloader on libcurl: HEAD, then a GET that resumes a partial local file
// with a byte range when the server accepts ranges, the digest computed while the bytes are
// written (a resumed part is read back once), and the whole run on a thread of its own
// while the caller polls the counters.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "common/network/download.h"
#include "common/network/download_internal.h"
#include "common/network/state.h"
#include "common/utils/files.h"
#include "common/utils/text.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace tolvar::network {

namespace {

struct NetworkErrorDetail {};

// libcurl hands the body over in pieces of at most this size.
constexpr long kReceiveBufferSize = 512 * 1024;
// Reading back a resumed part or a complete local file for its digest.
constexpr size_t kReadChunkSize = 256 * 1024;
// A connection that cannot be made, or that carries less than a byte a second for a minute,
// is given up as a network error (the caller retries).
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedSeconds = 60;

const EVP_MD* DigestByName(std::string_view algorithm) {
  if (algorithm == "md5") return EVP_md5();
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

class Digest {
 public:
  explicit Digest(const EVP_MD* md) : md_(md), ctx_(md ? EVP_MD_CTX_new() : nullptr) { Reset(); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  bool enabled() const { return ctx_ != nullptr; }
  void Reset() {
    if (ctx_) EVP_DigestInit_ex(ctx_, md_, nullptr);
  }
  void Update(const void* data, size_t size) {
    if (ctx_) EVP_DigestUpdate(ctx_, data, size);
  }
  std::vector<uint8_t> Final() {
    std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    if (ctx_) EVP_DigestFinal_ex(ctx_, out.data(), &size);
    return {out.begin(), out.begin() + size};
  }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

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

bool IsSuccess(int status) { return status >= 200 && status < 300; }

// One HEAD or GET on a libcurl handle, with the status line and headers of the last response.
struct Call {
  const DownloadRequest* request = nullptr;
  const char* method = "Get";
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::function<bool(CURL*, const char*, size_t)> onBody;
  CURL* handle = nullptr;
  bool cancelled = false;
  int64_t contentLength = -1;  // of the last response, -1 when not announced

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim answer): forget the earlier one.
      call->headers.clear();
      auto space = line.find(' ');
      std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
      call->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      call->reason = std::string(utils::TrimSpaces(rest.size() > 3 ? rest.substr(3) : ""));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      call->headers[utils::AsciiLower(utils::TrimSpaces(line.substr(0, colon)))] = std::string(utils::TrimSpaces(line.substr(colon + 1)));
    }
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    size_t n = size * count;
    if (!call->onBody) return n;
    return call->onBody(call->handle, data, n) ? n : 0;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* call = static_cast<Call*>(user);
    if (call->request->token.IsCancelled()) {
      call->cancelled = true;
      return 1;
    }
    return 0;
  }

  // Runs the request; the error is the transfer's failure (not a bad status).
  std::optional<Error> Perform(const HttpClient& client, const std::string& range,
                               const Logger& logger) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return Errorf("{} {}: cannot create a transfer", method, Quote(request->url));
    CURL* h = easy.get();
    handle = h;
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    client.ApplyConnectionSettings(h, request->url, logger);
    curl_easy_setopt(h, CURLOPT_URL, request->url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer.data());
    curl_easy_setopt(h, CURLOPT_USERAGENT, request->userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Call::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Call::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Call::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (std::string_view(method) == "Head") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    if (!range.empty()) {
      headers.reset(curl_slist_append(nullptr, ("Range: " + range).c_str()));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    }
    CURLcode rc = curl_easy_perform(h);
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    contentLength = length;
    handle = nullptr;
    if (rc == CURLE_OK) return std::nullopt;
    if (cancelled) return Errorf("{} {}: request canceled", method, Quote(request->url));
    std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer.data())
                                                : std::string(curl_easy_strerror(rc));
    std::string text = fmt::format("{} {}: {}", method, Quote(request->url), detail);
    return IsNetworkLevel(rc) ? NetworkError(std::move(text)) : Error(std::move(text));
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
    head.method = "Head";
    uint64_t remote = 0;
    bool remoteKnown = false;
    bool acceptRanges = false;
    if (auto failed = head.Perform(*client_, "", logger_)) return *failed;
    if (IsSuccess(head.status)) {
      if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
        char* end = nullptr;
        unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
        if (end && *end == '\0' && !it->second.empty()) {
          remote = value;
          remoteKnown = true;
        }
      }
      auto ranges = head.headers.find("accept-ranges");
      acceptRanges = ranges != head.headers.end() && utils::AsciiLower(ranges->second) == "bytes";
    }
    if (expected != 0 && remoteKnown && remote != expected) {
      return Errorf("Bad content length in HEAD response: {}, expected {}", remote, expected);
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

    Digest digest(DigestByName(request_.checksumAlgorithm));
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
    get.method = "Get";
    platform::File file;
    std::optional<Error> bodyError;
    bool removeFile = false;
    get.onBody = [&](CURL* h, const char* data, size_t size) -> bool {
      if (resume && get.status == 416) return true;  // the range starts at the end: no body
      if (!file.IsOpen()) {
        if (!IsSuccess(get.status)) {
          bodyError = Errorf("server returned {} {}", get.status, get.reason);
          return false;
        }
        const bool append = resume && get.status == 206;
        if (!append) {
          resumed_ = 0;
          digest.Reset();
        }
        curl_off_t length = -1;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) {
          uint64_t total = static_cast<uint64_t>(length) + (append ? existing : 0);
          if (expected != 0 && total != expected) {
            bodyError =
                Errorf("Bad content length in GET response: {}, expected {}", total, expected);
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
      if (Status written = file.Write(std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(data), size));
          !written) {
        bodyError = written.error();
        return false;
      }
      digest.Update(data, size);
      received_ += size;
      platform::CrashPoint("download-written");
      // A body longer than announced (or endless) is not this file: drop what was written
      // so that the next attempt starts clean.
      if (expected != 0 && resumed_ + received_ > expected) {
        bodyError = Errorf("Bad content length in GET response: {}, expected {}",
                           resumed_ + received_, expected);
        removeFile = true;
        return false;
      }
      return true;
    };
    std::optional<Error> failed = get.Perform(*client_, resume ? fmt::format("bytes={}-", existing) : "",
                                              logger_);
    Status closed = file.IsOpen() ? file.Close() : Ok();
    if (removeFile) (void)utils::RemoveFile(path);
    if (bodyError && !get.cancelled) return *bodyError;
    if (failed) return *failed;
    if (resume && get.status == 416) {
      // Nothing after the local file's end. The answer's "Content-Range: bytes */SIZE" says
      // whether the file is complete (then the digest decides) or longer than the remote.
      uint64_t remoteSize = 0;
      if (auto it = get.headers.find("content-range"); it != get.headers.end()) {
        if (auto star = it->second.find("*/"); star != std::string::npos) {
          remoteSize = std::strtoull(it->second.c_str() + star + 2, nullptr, 10);
        }
      }
      if (remoteSize != existing) {
        if (remoteSize != 0 && remoteSize < existing) {
          return Errorf("Existing file ({} bytes) is larger than remote ({} bytes)", existing,
                        remoteSize);
        }
        return Errorf("server returned {} {}", get.status, get.reason);
      }
      resumed_ = existing;
      received_ = 0;
      size_ = existing;
      return Verify(digest);
    }
    if (!IsSuccess(get.status)) return Errorf("server returned {} {}", get.status, get.reason);
    if (!closed) return closed.error();
    if (received_ == 0 && !(resume && get.status == 206)) {
      if (expected != 0 && get.contentLength >= 0 &&
          static_cast<uint64_t>(get.contentLength) != expected) {
        return Errorf("Bad content length in GET response: {}, expected {}", get.contentLength,
                      expected);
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
                  request_.checksumAlgorithm, request_.fileName, Hex(actual),
                  Hex(request_.checksum));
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

Status DownloadRequest::SetChecksum(std::string_view algorithm, std::vector<uint8_t> digest) {
  if (!DigestByName(algorithm)) return Errorf("Unsupported hashing algorithm: {}", algorithm);
  checksumAlgorithm = std::string(algorithm);
  checksum = std::move(digest);
  return Ok();
}

std::shared_ptr<Downloader> NewHttpDownloader() { return std::make_shared<HttpDownloader>(); }

}  // namespace tolvar::network
