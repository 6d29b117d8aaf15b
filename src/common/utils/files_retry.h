// File operations that repeat a failing basic operation every 3 seconds, for as long as the
// failure lasts, while the error-state listener tells the owner window what is blocking.
// Failures meaning "does not exist" or "already exists" are returned at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/utils/cancellation.h"
#include "platform/files.h"

namespace tolvar::utils {

// Turns the message of a blocked operation into the error state to show; empty = none.
using ErrorWrapper = std::function<Error(const Error&)>;

// The pause between two attempts.
inline constexpr long long kFileRetryPauseMs = 3000;

// Runs `operation` until it succeeds, fails with a "does not exist"/"already exists" code, or
// `token` is triggered. `describe(cause)` builds the message of a failure from its cause's
// text ("has been cancelled" when the token ends the wait).
Status performFileOperationRetry(const CancellationToken& token,
                                 const std::function<Status()>& operation,
                                 const std::function<std::string(std::string_view)>& describe,
                                 const ErrorWrapper& wrap);

Result<platform::File> CreateOpenFileRetryWithError(const CancellationToken& token,
                                                    const std::string& path,
                                                    const ErrorWrapper& wrap = {});
Result<platform::File> OpenRetryWithError(const CancellationToken& token, const std::string& path,
                                          const ErrorWrapper& wrap = {});
// `flags` are platform::O_* values; `perm` the permission bits of a new file.
Result<platform::File> OpenFileRetryWithError(const CancellationToken& token,
                                              const std::string& path, int flags, uint32_t perm,
                                              const ErrorWrapper& wrap = {});
Status RemoveFileRetryWithError(const CancellationToken& token, const std::string& path,
                                const ErrorWrapper& wrap = {});
Status RemoveFolderRetryWithError(const CancellationToken& token, const std::string& path,
                                  const ErrorWrapper& wrap = {});
Status WriteRetryWithError(const CancellationToken& token, const std::string& path,
                           std::span<const uint8_t> data, const ErrorWrapper& wrap = {});
Status MoveRetryWithError(const CancellationToken& token, const std::string& source,
                          const std::string& target, const ErrorWrapper& wrap = {});
Status CopyFileRetryWithError(const CancellationToken& token, const std::string& source,
                              const std::string& target, const ErrorWrapper& wrap = {});

}  // namespace tolvar::utils
