#include "common/utils/checksums.h"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/utils/files_retry.h"

namespace tolvar::utils {

namespace {

// Large enough that the digest, not the reads, sets the pace; small enough to stay in cache.
constexpr size_t kChunkSize = 256 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> ComputeFileChecksum(const CancellationToken& token, const std::string& path,
                                        std::string_view algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == "md5") {
    md = EVP_md5();
  } else if (algorithm == "sha256") {
    md = EVP_sha256();
  } else {
    return Errorf("checksum algorithm {} is unsupported", algorithm);
  }

  ASSIGN_OR_RETURN(platform::File file, OpenRetryWithError(token, path));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return Errorf("cannot initialise the {} digest", algorithm);
  }
  std::vector<uint8_t> buffer(kChunkSize);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, file.Read(buffer));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) {
      return Errorf("cannot compute the {} digest of {}", algorithm, path);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return Errorf("cannot compute the {} digest of {}", algorithm, path);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

Result<std::string> ComputeFileMD5Checksum(const CancellationToken& token, const std::string& path) {
  return ComputeFileChecksum(token, path, "md5");
}

Result<std::string> ComputeFileSHA256Checksum(const CancellationToken& token,
                                              const std::string& path) {
  return ComputeFileChecksum(token, path, "sha256");
}

}  // namespace tolvar::utils
