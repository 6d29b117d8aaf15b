// File downloads: a file that the server describes with a FileRequestInfo is brought into a
// destination folder, resuming a partial earlier download, verifying its digest, retrying a
// failed transfer a bounded number of times, reporting progress and the connection state,
// and unscrambling files that the server offers scrambled.
//
// The transfer itself is done by a resumable downloader behind the Downloader interface
// (libcurl on the shared client's transport by default), so that the poll loop can be tested
// without a network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/network/api.h"
#include "common/utils/cancellation.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"

namespace tolvar::network {

// ---- the engine's download ----

// The local path of a download and its error: the path is given also when it failed.
struct DownloadOutcome {
  std::string path;
  Status error;
};

// Brings the file described by `info` into `destinationFolder` (created if missing) and
// returns the plain file's path. A file served scrambled ("xor") is fetched as
// "<name>.enc" and unscrambled into "<name>", unless "<name>" is already there with the right
// digest.
//
// Before anything is sent: a file described larger than `maxBytes` (when not 0) is refused,
// and the free space of the folder's volume must hold what the file still needs (its size
// less a partial file's, plus the plain file of a scrambled one), else the localized
// NotEnoughSpaceToFree. A file of unknown size may bring at most half of that free space
// (and `maxBytes`). A transfer past its bound is stopped, its file removed (it can never
// complete) and not tried again.
DownloadOutcome DownloadFile(const CancellationToken& token, const std::string& destinationFolder,
                             const utils::Progression& progress, const Logger& logger,
                             const FileRequestInfo& info, uint64_t maxBytes = 0);

// One download with `retriesLeft` further attempts (no space check, no bound).
DownloadOutcome performDownloadFile(const CancellationToken& token,
                                    const std::string& destinationFolder, int retriesLeft,
                                    const utils::Progression& progress,
                                    const FileRequestInfo& info, const Logger& logger);

// Unscrambles `downloadedPath` into `plainPath` for EncryptionAlgorithm "xor"; any other
// algorithm does nothing and returns an empty path.
DownloadOutcome decryptFile(const CancellationToken& token, const std::string& plainPath,
                            const std::string& downloadedPath, const utils::Progression& progress,
                            const FileRequestInfo& info, const Logger& logger);

// Unscrambles `scrambledPath` with the repeating key `hexKey` into `plainPath`, through
// "<plainPath>.dec.tmp", in chunks (memory stays constant whatever the file size).
DownloadOutcome decryptXORFile(const CancellationToken& token, const std::string& plainPath,
                               const std::string& scrambledPath, const std::string& hexKey,
                               const utils::Progression& progress, const Logger& logger);

// Byte i of the result is content[i] XOR key[i % key length], the key given in hexadecimal;
// its own inverse.
Result<std::vector<uint8_t>> ComputeXOREncryption(std::span<const uint8_t> content,
                                                  std::string_view hexKey);

// The local name of a download: the last element of its URL (trailing "/" removed; an empty
// URL gives "."; slashes only give "/").
std::string DownloadFileName(std::string_view url);

// A file served scrambled is fetched, and kept, under its name followed by this.
inline constexpr std::string_view kScrambledFileSuffix = ".enc";

// The maximum number of further attempts of one download.
inline constexpr int kDownloadRetries = 5;
// The pause between two attempts, and the poll interval of a running transfer.
inline constexpr long long kDownloadRetryPauseMs = 3000;
inline constexpr long long kDownloadPollMs = 200;
// The user agent of downloads.
inline constexpr std::string_view kDownloadUserAgent = "Tolvar Stratock";
// A transfer whose rate stays below the floor for this long has lost its connection (and is
// retried as such): a server that trickles bytes must not hold a run for ever.
inline constexpr uint64_t kDownloadRateFloorBytesPerSecond = 1024;
inline constexpr long kDownloadLowSpeedSeconds = 60;
// The largest file an external tool download may be: the tools are programs of a few
// megabytes, and anything much larger is not the tool.
inline constexpr uint64_t kMaxToolDownloadBytes = 64ull * 1024 * 1024;

// ---- the resumable downloader ----

// What one transfer is asked to do.
struct DownloadRequest {
  std::string url;
  std::string fileName;             // the local path written
  bool createFolders = true;        // create the missing folders of fileName
  bool removeOnError = true;        // delete the file when its digest does not match
  uint64_t expectedSize = 0;        // 0: not checked
  // The most the file may hold: a larger remote size is refused, and a transfer that passes
  // it is stopped and its file removed. None: no bound.
  std::optional<uint64_t> maxBytes;
  std::string checksumAlgorithm;    // empty: no digest check
  std::vector<uint8_t> checksum;    // the expected digest bytes
  std::string userAgent{kDownloadUserAgent};
  CancellationToken token;

  // Sets the expected digest; an algorithm other than md5, sha1, sha256 and sha512 is
  // refused with "Unsupported hashing algorithm: %s".
  Status SetChecksum(std::string_view algorithm, std::vector<uint8_t> digest);
};

// The view of a running transfer that the poll loop reads; safe to read from any thread.
class DownloadTransfer {
 public:
  virtual ~DownloadTransfer() = default;
  // Bytes counted so far, a resumed part included.
  virtual uint64_t BytesComplete() const = 0;
  // The total size, 0 when unknown.
  virtual uint64_t Size() const = 0;
  virtual bool IsComplete() const = 0;
  // The error, once complete; nullopt for success.
  virtual std::optional<Error> Err() const = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Starts the transfer in the background and returns once the server's headers are
  // handled (or the transfer ended before that).
  virtual std::shared_ptr<DownloadTransfer> Start(const DownloadRequest& request,
                                                  const Logger& logger) = 0;
};

// The default downloader: libcurl on the transport of the shared client (so a proxy found
// by proxy discovery is used).
std::shared_ptr<Downloader> NewHttpDownloader();

// The downloader used by DownloadFile: the default one unless a test installed another.
std::shared_ptr<Downloader> CurrentDownloader();
// Tests only: replaces the downloader (nullptr restores the default one).
void SetDownloaderForTests(std::shared_ptr<Downloader> downloader);

}  // namespace tolvar::network
