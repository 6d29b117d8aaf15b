/*
 * Computes file digests by opening the file with retries, feeding it to the digest chunk by chunk
 * and hex-encoding the result.
 */
#include "common/utils/checksums.h"

#include <vector>

#include "common/utils/files_retry.h"
#include "common/utils/text.h"
#include "platform/digest.h"

namespace tolvar::utils {

namespace {

// Large enough that the digest, not the reads, sets the pace; small enough to stay in cache.
constexpr size_t kChunkSize = 256 * 1024;

}  // namespace

Result<std::string> ComputeFileChecksum(const CancellationToken& token, const std::string& path,
                                        std::string_view algorithm) {
  // Checked before the open, so a wrong name fails at once instead of after waiting for a locked
  // file. The match is case-sensitive: "MD5" is refused.
  if (algorithm != "md5" && algorithm != "sha256") {
    return Errorf("checksum algorithm {} is unsupported", algorithm);
  }
  ASSIGN_OR_RETURN(platform::Digest digest, platform::Digest::Create(algorithm));
  ASSIGN_OR_RETURN(platform::File file, OpenRetryWithError(token, path));
  std::vector<uint8_t> buffer(kChunkSize);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, file.Read(buffer));
    if (n == 0) break;
    // Just the first n bytes count; after a short read the rest of the buffer still holds the
    // previous chunk.
    digest.Update(std::span<const uint8_t>(buffer.data(), n));
  }
  return HexEncode(digest.Final());
}
Result<std::string> ComputeFileMD5Checksum(const CancellationToken& token, const std::string& path) {
  return ComputeFileChecksum(token, path, "md5");
}

Result<std::string> ComputeFileSHA256Checksum(const CancellationToken& token,
                                              const std::string& path) {
  return ComputeFileChecksum(token, path, "sha256");
}

}  // namespace tolvar::utils
