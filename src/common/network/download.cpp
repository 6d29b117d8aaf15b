#include "common/network/download.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/clock.h"
#include "base/format.h"
#include "common/localization/localization.h"
#include "common/network/download_internal.h"
#include "common/utils/checksums.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/tasks.h"
#include "platform/files.h"

namespace tolvar::network {

namespace {

constexpr std::string_view kXor = "xor";
// Compared in performDownloadFile with both the announced plain size and the bytes received, in
// bytes.
constexpr uint64_t kFirewallSizeLimit = 100000;
// Unscrambling streams the file through one buffer of this size.
constexpr size_t kXorChunkSize = 1 << 20;

Error DownloadCancelled() { return TaskCancelledError("File download has been cancelled"); }

// A name from the server must stay a plain name inside the destination folder.
Status CheckLocalName(std::string_view name, std::string_view url) {
  // DownloadFileName can itself yield "." (empty URL) or "/" (only slashes), so both are refused
  // here. Backslashes are refused on every platform, and a NUL because it would end the path early
  // in a C call.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Errorf("the download URL {} does not end with a usable file name ({})", url,
                  Quote(name));
  }
  return Ok();
}

// The host of a URL without its port (and without the brackets of an IPv6 address).
std::string HostName(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  // The path was cut off first, so an '@' inside it cannot be mistaken for the end of the user
  // part. The bracket case must come before the cut at ':', since an IPv6 address contains colons
  // itself.
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') {
    auto close = url.find(']');
    // For "[ab]:80" the bracket closes at index 3, so two characters from index 1 give "ab".
    // Without a closing bracket everything after the opening one is taken.
    return std::string(url.substr(1, close == std::string_view::npos ? url.size() - 1 : close - 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal; on an invalid character the bytes decoded before it come back with
// the error.
struct HexDecoded {
  std::vector<uint8_t> bytes;
  std::optional<Error> error;
};

// Reads two digits per byte and stops at the first fault: "ab1g" gives the single byte 0xab and an
// error at offset 3. A bad character is noticed before an odd length, so "abz" reports the 'z'.
// Callers choose whether the error matters: XorKey fails on it, while performDownloadFile uses
// just the bytes.
HexDecoded DecodeHex(std::string_view text) {
  HexDecoded out;
  out.bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexValue(text[i]);
    if (high < 0) {
      out.error = Errorf("invalid hexadecimal character {} at offset {}", Quote(text.substr(i, 1)), i);
      return out;
    }
    if (i + 1 >= text.size()) {
      out.error = Errorf("odd length hexadecimal text");
      return out;
    }
    int low = HexValue(text[i + 1]);
    if (low < 0) {
      out.error = Errorf("invalid hexadecimal character {} at offset {}",
                         Quote(text.substr(i + 1, 1)), i + 1);
      return out;
    }
    out.bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

// The key checks of the repeating XOR, in the order the operation makes them.
Result<std::vector<uint8_t>> XorKey(uint64_t contentSize, std::string_view hexKey) {
  if (hexKey.size() % 2 != 0) return Error("key must be of hex format and length must be even");
  // An empty key would leave the repeating XOR undefined.
  if (hexKey.empty()) return Error("key must not be empty");
  // Two digits make one byte, so a key of 4 digits needs at least 2 bytes of content. As the key
  // has at least one byte by now, empty content is always refused, and callers can rely on a size
  // above zero.
  if (contentSize < hexKey.size() / 2) return Error("key length is greater than content");
  HexDecoded key = DecodeHex(hexKey);
  if (key.error) return *key.error;
  return std::move(key.bytes);
}

// The repeating key laid out over a whole chunk (plus one key length, so that a chunk may
// start anywhere in the key): the XOR then runs as one plain loop that the compiler
// vectorizes.
class KeyStream {
 public:
  // The key must not be empty, because the index is taken modulo its size; XorKey guarantees that.
  KeyStream(const std::vector<uint8_t>& key, size_t chunkSize) : keySize_(key.size()) {
    pattern_.resize(chunkSize + key.size());
    for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = key[i % key.size()];
  }
  // XORs `data` (at most chunkSize bytes), which starts at `offset` of the content.
  void Apply(std::span<uint8_t> data, uint64_t offset) const {
    // The start is at most keySize_ - 1, so a full chunk still ends inside the pattern. With a
    // 3-byte key and chunks of 4, the chunk at offset 4 starts at index 1 and uses key bytes 1, 2,
    // 0, 1, just as positions 4 to 7 require.
    const uint8_t* key = pattern_.data() + offset % keySize_;
    uint8_t* out = data.data();
    for (size_t i = 0, n = data.size(); i < n; ++i) out[i] ^= key[i];
  }

 private:
  size_t keySize_;
  std::vector<uint8_t> pattern_;
};

std::mutex downloaderMutex;
// Hands out a reference without locking, so callers must hold downloaderMutex for as long as they
// use it.
std::shared_ptr<Downloader>& InstalledDownloader() {
  static std::shared_ptr<Downloader> downloader;
  return downloader;
}

}  // namespace

std::string DownloadFileName(std::string_view url) {
  // Only trailing slashes are trimmed, and the loop keeps one character so that "//" ends as "/".
  // "a/b/" gives "b". A query is not cut off and stays part of the name.
  if (url.empty()) return ".";
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  if (url == "/") return "/";
  if (auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  return std::string(url);
}

Result<std::vector<uint8_t>> ComputeXOREncryption(std::span<const uint8_t> content,
                                                  std::string_view hexKey) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> key, XorKey(content.size(), hexKey));
  std::vector<uint8_t> out(content.begin(), content.end());
  // XorKey has refused empty content, so the chunk size is at least 1. Small content gets a
  // pattern of its own size plus one key length instead of a full chunk.
  KeyStream stream(key, std::min(out.size(), kXorChunkSize));
  for (size_t offset = 0; offset < out.size(); offset += kXorChunkSize) {
    size_t n = std::min(kXorChunkSize, out.size() - offset);
    stream.Apply(std::span<uint8_t>(out.data() + offset, n), offset);
  }
  return out;
}

// Creates the default downloader on first use, or again after nullptr was installed. The returned
// shared_ptr keeps a downloader alive for its user even if another is installed meanwhile.
std::shared_ptr<Downloader> CurrentDownloader() {
  std::lock_guard lock(downloaderMutex);
  if (!InstalledDownloader()) InstalledDownloader() = NewHttpDownloader();
  return InstalledDownloader();
}

void SetDownloaderForTests(std::shared_ptr<Downloader> downloader) {
  std::lock_guard lock(downloaderMutex);
  InstalledDownloader() = std::move(downloader);
}

namespace {

// Bytes in whole mebibytes, rounded up: a shortfall is never shown as 0 MB.
int64_t CeilMiB(uint64_t bytes) {
  return static_cast<int64_t>(bytes / 1048576 + (bytes % 1048576 != 0));
}

// What is already on disk of the file at `path` that a download of `size` bytes (0: not
// known) resumes.
uint64_t ResumablePart(const std::string& path, uint64_t size) {
  auto info = platform::Lstat(path);
  if (!info || info->isSymlink || info->isDirectory) return 0;
  const auto existing = static_cast<uint64_t>(info->size);
  return size != 0 && existing > size ? 0 : existing;
}

// Checks, before anything is sent, that the file at `url` (`size` bytes, 0 when not known)
// can be downloaded into `folder`: no larger than `maxBytes` (0: any size), and what it still
// needs, with the `alsoNeeded` bytes that follow from it, within the free space of the
// folder's volume. Returns the bound of its transfers.
Result<std::optional<uint64_t>> prepareDownload(const std::string& folder, const std::string& url,
                                                uint64_t size, uint64_t alsoNeeded,
                                                uint64_t maxBytes, const Logger& logger) {
  std::optional<uint64_t> bound;
  if (maxBytes != 0) bound = maxBytes;
  if (size != 0 && maxBytes != 0 && size > maxBytes) {
    return Errorf("the file {} is {} bytes, more than the {} bytes this download may bring", url,
                  size, maxBytes);
  }
  // The free space is asked of a folder that exists.
  RETURN_IF_ERROR(platform::CreateDirectories(folder, utils::kFolderPerm));
  Result<uint64_t> free = platform::GetDiskFreeSpaceExW(folder);
  if (!free) {
    logger.Log("cannot read the free space of {}, the download is not checked against it: {}",
               folder, free.error());
    return bound;
  }
  const std::string path = platform::JoinPath(folder, DownloadFileName(url));
  const uint64_t existing = ResumablePart(path, size);
  if (size != 0) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t rest = size - existing;
    const uint64_t needed = rest > kMax - alsoNeeded ? kMax : rest + alsoNeeded;
    logger.Log("required space for {} is {} B, available space is {} B", url, needed, *free);
    if (*free < needed) {
      return localization::NewStratockError(localization::Localization::NotEnoughSpaceToFree,
                                            CeilMiB(needed - *free));
    }
    return bound;
  }
  // No size: the file may not fill the volume. Half its free space keeps room for the rest
  // of the run, whatever the file turns out to be.
  const uint64_t room = *free > alsoNeeded ? (*free - alsoNeeded) / 2 : 0;
  const uint64_t limit = existing + room;
  logger.Log("the size of {} is not known: the download may bring at most {} B, half the "
             "available space of {} B",
             url, limit, *free);
  if (!bound || limit < *bound) bound = limit;
  return bound;
}

// The download with its retries; `bound` limits what its transfers may bring.
DownloadOutcome download(const CancellationToken& token, const std::string& destinationFolder,
                         int retriesLeft, const utils::Progression& progress,
                         const FileRequestInfo& info, std::optional<uint64_t> bound,
                         const Logger& logger) {
  const bool scrambled = info.EncryptionAlgorithm == kXor;
  for (;;) {
    std::string name = DownloadFileName(info.URL);
    if (Status usable = CheckLocalName(name, info.URL); !usable) return {"", usable.error()};
    std::string path = platform::JoinPath(destinationFolder, name);

    DownloadRequest request;
    request.url = info.URL;
    if (!info.Checksum.empty() && !info.ChecksumAlgorithm.empty()) {
      std::string expected = scrambled ? info.EncryptedFileChecksum : info.Checksum;
      if (scrambled && expected.empty()) {
        return {path, Errorf("file is encrypted with {} algorithm, but checksum is empty",
                             info.EncryptionAlgorithm)};
      }
      // A digest that is not valid hexadecimal is used as far as it decodes, so that the
      // verification fails rather than the request.
      if (Status set = request.SetChecksum(info.ChecksumAlgorithm, DecodeHex(expected).bytes);
          !set) {
        return {path, set.error()};
      }
    }
    if (Status made = platform::CreateDirectories(destinationFolder, utils::kFolderPerm); !made) {
      return {path, made.error()};
    }
    request.removeOnError = true;
    request.createFolders = true;
    request.fileName = path;
    request.token = token;
    request.expectedSize = scrambled ? info.EncryptedFileSize : info.Size;
    request.maxBytes = bound;
    request.userAgent = std::string(kDownloadUserAgent);

    std::shared_ptr<DownloadTransfer> transfer = CurrentDownloader()->Start(request, logger);
    bool first = true;
    while (!transfer->IsComplete()) {
      uint64_t total = transfer->Size();
      utils::Report(progress, total == 0 ? 0.0f
                                  : static_cast<float>(static_cast<double>(transfer->BytesComplete()) /
                                                       static_cast<double>(total)));
      if (first) {
        ReportConnectionState(kConnectionConnected, std::nullopt);
        first = false;
      }
      SleepForMs(kDownloadPollMs);
    }

    std::optional<Error> failure = transfer->Err();
    if (!failure) {
      utils::Report(progress, 1.0f);
      logger.Log("File downloaded ({} transferred)", transfer->BytesComplete());
      return {path, Ok()};
    }
    const std::string& text = failure->message();
    if (text.find("request canceled") != std::string::npos ||
        text.find("use of closed network connection") != std::string::npos) {
      return {path, DownloadCancelled()};
    }
    logger.Log("download of {} failed ({} further attempts left): {}", info.URL, retriesLeft,
               *failure);
    // More than the bound now is more than the bound on every further attempt.
    if (IsOverBoundError(*failure)) return {path, *failure};
    if (text.find("Existing file") != std::string::npos &&
        text.find("is larger than remote") != std::string::npos) {
      if (Status removed = utils::RemoveFileRetryWithError(token, path); !removed) {
        return {path, removed.error()};
      }
      continue;  // starts over with the same budget
    }
    if (IsNetworkError(*failure)) ReportConnectionState(kConnectionDisconnected, failure);

    SleepForMs(kDownloadRetryPauseMs);
    if (token.IsCancelled()) return {path, DownloadCancelled()};
    if (retriesLeft > 0) {
      --retriesLeft;  // the partial file stays and is resumed
      continue;
    }
    if (text.find("Bad content length in HEAD response") != std::string::npos &&
        info.Size > kFirewallSizeLimit && transfer->BytesComplete() <= kFirewallSizeLimit) {
      // A firewall answers with a page of its own, much smaller than the file: a large length
      // is the file's, and the description's size is what is wrong.
      std::optional<uint64_t> announced = AnnouncedLength(*failure);
      if (announced && *announced > kFirewallSizeLimit) {
        return {path, Errorf("size differs: the server announces {} bytes for {}, its "
                             "description says {} bytes",
                             *announced, info.URL, request.expectedSize)};
      }
      return {path, localization::NewStratockError(localization::Localization::FirewallBlocking,
                                                   HostName(info.URL))};
    }
    return {path, *failure};
  }
}

}  // namespace

DownloadOutcome performDownloadFile(const CancellationToken& token,
                                    const std::string& destinationFolder, int retriesLeft,
                                    const utils::Progression& progress,
                                    const FileRequestInfo& info, const Logger& logger) {
  return download(token, destinationFolder, retriesLeft, progress, info, std::nullopt, logger);
}

DownloadOutcome DownloadFile(const CancellationToken& token, const std::string& destinationFolder,
                             const utils::Progression& progress, const Logger& logger,
                             const FileRequestInfo& info, uint64_t maxBytes) {
  if (info.EncryptionAlgorithm != kXor) {
    std::string path = platform::JoinPath(destinationFolder, DownloadFileName(info.URL));
    auto bound = prepareDownload(destinationFolder, info.URL, info.Size, 0, maxBytes, logger);
    if (!bound) return {path, bound.error()};
    return download(token, destinationFolder, kDownloadRetries, progress, info, *bound, logger);
  }
  logger.Log("file is encrypted with {} algorithm", info.EncryptionAlgorithm);
  std::string name = DownloadFileName(info.URL);
  if (Status usable = CheckLocalName(name, info.URL); !usable) return {"", usable.error()};
  std::string plainPath = platform::JoinPath(destinationFolder, name);

  Result<bool> exists = utils::Exists(plainPath);
  if (!exists) return {plainPath, exists.error()};
  if (*exists) {
    Result<std::string> digest =
        utils::ComputeFileChecksum(token, plainPath, info.ChecksumAlgorithm);
    if (!digest) return {plainPath, digest.error()};
    if (*digest == info.Checksum) {
      logger.Log("plain file checksum matches, no need to download");
      utils::Report(progress, 1.0f);
      return {plainPath, Ok()};
    }
  }

  FileRequestInfo scrambledInfo = info;
  scrambledInfo.URL = info.URL + std::string(kScrambledFileSuffix);
  // The scrambled copy, and then the plain file beside it.
  auto bound = prepareDownload(destinationFolder, scrambledInfo.URL, info.EncryptedFileSize,
                               info.Size, maxBytes, logger);
  if (!bound) return {plainPath, bound.error()};
  DownloadOutcome downloaded =
      download(token, destinationFolder, kDownloadRetries,
               utils::PartialProgress(progress, 0.0f, 0.8f), scrambledInfo, *bound, logger);
  if (!downloaded.error) return {plainPath, downloaded.error};
  return decryptFile(token, plainPath, downloaded.path, utils::PartialProgress(progress, 0.8f, 1.0f),
                     scrambledInfo, logger);
}

DownloadOutcome decryptFile(const CancellationToken& token, const std::string& plainPath,
                            const std::string& downloadedPath, const utils::Progression& progress,
                            const FileRequestInfo& info, const Logger& logger) {
  if (info.EncryptionAlgorithm == kXor) {
    // The plain file's hexadecimal checksum serves as the XOR key.
    return decryptXORFile(token, plainPath, downloadedPath, info.Checksum, progress, logger);
  }
  return {"", Ok()};
}

DownloadOutcome decryptXORFile(const CancellationToken& token, const std::string& plainPath,
                               const std::string& scrambledPath, const std::string& hexKey,
                               const utils::Progression& progress, const Logger&) {
  // Streamed rather than read whole: a package of several gigabytes must not need its size
  // twice in memory. The files on disk and the progress points stay those of a whole read.
  Result<platform::File> source = utils::Open(scrambledPath);
  if (!source) return {plainPath, source.error()};
  Result<int64_t> size = source->Size();
  if (!size) return {plainPath, size.error()};
  const uint64_t total = static_cast<uint64_t>(*size);
  Result<std::vector<uint8_t>> key = XorKey(total, hexKey);
  if (!key) return {plainPath, key.error()};

  const std::string temporary = plainPath + ".dec.tmp";
  // Written in place: a link left at its name would have the plain file written through it.
  if (auto info = platform::Lstat(temporary); info && info->isSymlink) {
    Status removed = utils::RemoveFile(temporary);
    if (!removed) return {plainPath, removed.error()};
  }
  std::vector<uint8_t> buffer(std::min<uint64_t>(kXorChunkSize, std::max<uint64_t>(total, 1)));
  // The pattern is sized by the buffer because a read never returns more than that, which keeps
  // Apply within its limit.
  KeyStream stream(*key, buffer.size());
  std::optional<Error> readError;
  float reported = 0.0f;
  Status written = utils::performFileOperationRetry(
      token,
      [&]() -> Status {
        // The operation may run again after a failed write, so each run rereads the source from
        // the start with offset back at 0. `reported` lives outside the lambda, so a repeated run
        // does not announce a progress point twice.
        RETURN_IF_ERROR(source->Seek(0));
        RETURN_IF_ERROR(platform::CreateDirectories(platform::DirName(temporary),
                                                    utils::kFolderPerm));
        ASSIGN_OR_RETURN(platform::File target, utils::CreateOpenFile(temporary));
        uint64_t offset = 0;
        for (;;) {
          Result<size_t> n = source->Read(buffer);
          if (!n) {
            readError = n.error();  // not a write failure: not retried
            return Ok();
          }
          if (*n == 0) break;
          std::span<uint8_t> chunk(buffer.data(), *n);
          stream.Apply(chunk, offset);
          RETURN_IF_ERROR(target.Write(chunk));
          offset += *n;
          // With a 3 MiB file read in full chunks, the first chunk (0.333) passes 0.33, the second
          // (0.667) falls just short of 0.67, and the third reports it. A file read in one chunk
          // reports both points together.
          for (float point : {0.33f, 0.67f}) {
            if (reported < point && static_cast<double>(offset) >= point * static_cast<double>(total)) {
              utils::Report(progress, point);
              reported = point;
            }
          }
        }
        return target.Close();
      },
      [&](std::string_view cause) {
        return fmt::format("error writing file {}: {}", temporary, cause);
      },
      {});
  // Must be looked at before `written`, which is Ok after a read failure because the lambda
  // returned Ok to stop the retries.
  if (readError) {
    (void)utils::RemoveFile(temporary);
    return {plainPath, *readError};
  }
  if (!written) return {plainPath, written.error()};
  utils::Report(progress, 0.99f);
  // The plain name is touched only now, after a full write and a successful close, so a run that
  // breaks off earlier leaves whatever was there before.
  Status moved = utils::MoveRetryWithError(token, temporary, plainPath);
  if (!moved) return {plainPath, moved.error()};
  return {plainPath, Ok()};
}

}  // namespace tolvar::network
