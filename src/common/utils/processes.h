// Running processes: listing them with their paths, waiting for one to end, launching
// programs and collecting their output, the background processing mode, and the two
// window-message calls of the owner channel and the font broadcast.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/utils/cancellation.h"
#include "common/utils/logger.h"
#include "platform/win_types.h"
#include "ps/ps.h"

namespace tolvar {

// A running process as callers see it.
struct Process {
  std::string Name;  // executable file name
  std::string Path;  // full path of the executable
  int Pid = 0;
};

// The process with that identifier, or nullptr (and no error) when there is none.
// A listing failure gives "Error listing processes: <cause>".
Result<std::shared_ptr<ps::Process>> FindProcess(int pid);

// The processes whose path can be read (a non-empty path), in snapshot order; the others
// are left out silently.
Result<std::vector<Process>> GetAllRunningProcesses(bool useImageName);

// Looks `pid` up every `intervalMs` milliseconds until no process has it. Fails with
// "expecting process name <name> but found <exe>" when the identifier belongs to a program
// whose name (accents removed, case kept) does not contain `expectedName`, and with the
// lookup's error when listing fails.
Status WaitProcessTermination(int pid, const std::string& expectedName, int intervalMs);

// How much of a program's output the launchers keep, from its start and from its end: a
// program may print without end, and what it printed goes to the log.
inline constexpr size_t kKeptOutputHeadBytes = 64 * 1024;
inline constexpr size_t kKeptOutputTailBytes = 64 * 1024;

// A program's output with a bound: the first kKeptOutputHeadBytes and the last
// kKeptOutputTailBytes, and how much lay between them.
class BoundedOutput {
 public:
  void Append(std::string_view piece);
  uint64_t dropped() const { return dropped_; }
  // The head, then a line saying how many bytes were dropped (when any), then the tail. A cut
  // never falls inside a UTF-8 sequence.
  std::string Text() const;

 private:
  std::string head_;
  std::string tail_;  // a ring of kKeptOutputTailBytes once full, its oldest byte at tailStart_
  size_t tailStart_ = 0;
  uint64_t dropped_ = 0;
};

// Exit code and output of a launched program.
struct LaunchOutput {
  int exitCode = 0;
  // Standard output on exit code 0, standard error otherwise (each bounded as
  // BoundedOutput keeps it); empty for a detached start.
  std::string output;
};

using Environment = std::map<std::string, std::string>;

// Runs `executable` with `arguments`. With `environment`, the child gets exactly those
// variables (plus SystemRoot when missing), not this process's. `hide` starts it without a
// console window. `async` starts it and returns at once with exit code 0. A program that
// cannot be started (missing, not runnable) gives the start error. The token is accepted
// for symmetry with the other long operations but not consulted.
Result<LaunchOutput> LaunchProcessWithOpts(const CancellationToken& token, const Logger& logger,
                                           const std::string& executable,
                                           const std::optional<Environment>& environment,
                                           bool hide, bool async,
                                           const std::vector<std::string>& arguments);

// Runs `executable` to its end (hidden when asked), handing its standard output to
// `onOutput` in pieces as it comes instead of keeping it: the way to read output that is
// data rather than text for the log, whatever its size. The output of the result is standard
// error (bounded) on a non-zero exit code, empty otherwise.
Result<LaunchOutput> LaunchProcessStreamingOutput(
    const std::string& executable, bool hide, const std::vector<std::string>& arguments,
    const std::function<void(std::string_view)>& onOutput);

// Runs `executable` (its window shown unless `hide`) and waits for its exit code at most
// `timeLimitMs` through the process clock. A program still running then is ended, and the
// result is a TaskTimeoutError that says so. Its output is not kept.
Result<int> LaunchProcessWithTimeLimit(const std::string& executable, bool hide,
                                       const std::vector<std::string>& arguments,
                                       long long timeLimitMs);

// "NAME=value" for each variable, in no particular order.
std::vector<std::string> toCmdEnv(const Environment& environment);

// True when the error is a path error caused by a file that is not a valid program
// (codes 193 and 191): the sign of a corrupted download.
bool IsInvalidProcess(const Error& error);

// The current process in the background processing mode (lower I/O and CPU priority).
class BackgroundWork {
 public:
  // Leaves the background processing mode.
  Status EndBackgroundWork();
};
Result<BackgroundWork> StartBackgroundWork();

// Sends a window message and waits for it to be handled at most `timeoutMs`; the handler's
// result goes to `result` when given. Fails with the system's error.
Status SendMessageTimeout(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                          platform::LPARAM lParam, platform::UINT flags, platform::UINT timeoutMs,
                          platform::LRESULT* result);
// Posts a window message without waiting for it to be handled. Fails with the system's error.
Status SendNotifyMessage(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                         platform::LPARAM lParam);

}  // namespace tolvar
