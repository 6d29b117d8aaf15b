// File digests, streamed in fixed chunks so that memory stays constant whatever the size.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "common/utils/cancellation.h"

namespace tolvar::utils {

// The lower-case hexadecimal digest of the file; `algorithm` is "md5" or "sha256". The file is
// opened with the retrying open, so a locked file is waited for.
Result<std::string> ComputeFileChecksum(const CancellationToken& token, const std::string& path,
                                        std::string_view algorithm);
Result<std::string> ComputeFileMD5Checksum(const CancellationToken& token, const std::string& path);
Result<std::string> ComputeFileSHA256Checksum(const CancellationToken& token,
                                              const std::string& path);

}  // namespace tolvar::utils
