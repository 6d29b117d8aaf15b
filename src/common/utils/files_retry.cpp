/*
 * Repeats basic file operations until they succeed, fail in a way that waiting cannot change, or
 * are cancelled. Each public function hands performFileOperationRetry a lambda that makes one
 * attempt and another that words its failure. Operations that yield an open file go through
 * RetryValue, because the loop carries only a Status. The state sent with SendErrorState is shared
 * by all of them: a blocked attempt sets it and a success replaces it. Every call blocks its
 * thread, sleeping between attempts.
 */
#include "common/utils/files_retry.h"

#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "common/utils/error_state.h"
#include "common/utils/files.h"

namespace tolvar::utils {

namespace p = platform;

namespace {

// Stands where the cause would in a failure text, as in "error opening file a.txt: has been
// cancelled".
constexpr std::string_view kCancelled = "has been cancelled";

// Runs an operation that yields a value through the Status-based retry loop.
template <typename T, typename Operation, typename Describe>
Result<T> RetryValue(const CancellationToken& token, Operation&& operation, Describe&& describe,
                     const ErrorWrapper& wrap) {
  // Filled by the lambda through its reference capture. The loop reports success only right after
  // an attempt that filled it, so the dereference at the end always finds a value.
  std::optional<T> value;
  Status done = performFileOperationRetry(
      token,
      [&]() -> Status {
        auto result = operation();
        if (!result) return result.error();
        value.emplace(std::move(*result));
        return Ok();
      },
      describe, wrap);
  if (!done) return done.error();
  return std::move(*value);
}

}  // namespace

// The number of attempts has no limit. The token is not looked at before the first attempt, so
// even a token already triggered lets one attempt run, and its success is returned as such.
Status performFileOperationRetry(const CancellationToken& token,
                                 const std::function<Status()>& operation,
                                 const std::function<std::string(std::string_view)>& describe,
                                 const ErrorWrapper& wrap) {
  for (;;) {
    Status result = operation();
    if (result) {
      SendErrorState("");
      return result;
    }
    // Nothing to wait for: waiting will not make a path appear or disappear.
    if (IsNotExistError(result.error()) || IsExistError(result.error())) return result;

    // The system's text and code become the cause inside the operation's own sentence: code 32 on
    // a removal gives "error removing file a.txt: <system message> (32)".
    Error readable = PrettifyOSError(result.error());
    Error message = Wrapf(readable, "{}", describe(readable.message()));
    // An empty wrap shows the message as built. Wrapping changes only what is shown, never the
    // error returned.
    SendErrorState(wrap ? wrap(message).message() : message.message());
    SleepForMs(kFileRetryPauseMs);
    // Tested after the pause, so a cancellation can go unnoticed for about 3 seconds. The error
    // returned is built from text alone and does not carry the last failure's system code.
    if (token.IsCancelled()) return Error(describe(kCancelled));
  }
}

Result<p::File> CreateOpenFileRetryWithError(const CancellationToken& token,
                                             const std::string& path, const ErrorWrapper& wrap) {
  return RetryValue<p::File>(
      token, [&] { return CreateOpenFile(path); },
      [&](std::string_view cause) {
        return fmt::format("error creating and opening file {}: {}", path, cause);
      },
      wrap);
}

Result<p::File> OpenRetryWithError(const CancellationToken& token, const std::string& path,
                                   const ErrorWrapper& wrap) {
  return RetryValue<p::File>(
      token, [&] { return Open(path); },
      [&](std::string_view cause) { return fmt::format("error opening file {}: {}", path, cause); },
      wrap);
}

// Calls the platform's Open directly, so CreateOpenFile's write recovery is not part of an
// attempt. The message prints perm in decimal: 0644 appears as 420.
Result<p::File> OpenFileRetryWithError(const CancellationToken& token, const std::string& path,
                                       int flags, uint32_t perm, const ErrorWrapper& wrap) {
  return RetryValue<p::File>(
      token, [&] { return p::File::Open(path, flags, perm); },
      [&](std::string_view cause) {
        return fmt::format("error opening file {} with flags {} and perm {}: {}", path, flags, perm,
                           cause);
      },
      wrap);
}

// RemoveFile takes a missing file as success, which ends the loop at once. Its own wait for a
// lingering name happens inside a single attempt.
Status RemoveFileRetryWithError(const CancellationToken& token, const std::string& path,
                                const ErrorWrapper& wrap) {
  return performFileOperationRetry(
      token, [&] { return RemoveFile(path); },
      [&](std::string_view cause) { return fmt::format("error removing file {}: {}", path, cause); },
      wrap);
}

Status RemoveFolderRetryWithError(const CancellationToken& token, const std::string& path,
                                  const ErrorWrapper& wrap) {
  return performFileOperationRetry(
      token, [&] { return RemoveFolder(path); },
      [&](std::string_view cause) {
        return fmt::format("error removing folder {}: {}", path, cause);
      },
      wrap);
}

// The span is not copied here, so the caller's buffer must stay valid and unchanged for the whole
// wait. Each attempt writes the whole file again.
Status WriteRetryWithError(const CancellationToken& token, const std::string& path,
                           std::span<const uint8_t> data, const ErrorWrapper& wrap) {
  return performFileOperationRetry(
      token, [&] { return Write(path, data); },
      [&](std::string_view cause) { return fmt::format("error writing file {}: {}", path, cause); },
      wrap);
}

Status MoveRetryWithError(const CancellationToken& token, const std::string& source,
                          const std::string& target, const ErrorWrapper& wrap) {
  return performFileOperationRetry(
      token, [&] { return Move(source, target); },
      [&](std::string_view cause) {
        return fmt::format("error moving file {} to {}: {}", source, target, cause);
      },
      wrap);
}

Status CopyFileRetryWithError(const CancellationToken& token, const std::string& source,
                              const std::string& target, const ErrorWrapper& wrap) {
  return performFileOperationRetry(
      token, [&] { return CopyFile(source, target); },
      [&](std::string_view cause) {
        return fmt::format("error copying file {} to {}: {}", source, target, cause);
      },
      wrap);
}

}  // namespace tolvar::utils
