#include "common/utils/processes.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/clock.h"
#include "common/utils/tasks.h"
#include "common/utils/text.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tolvar {

Result<std::shared_ptr<ps::Process>> FindProcess(int pid) {
  auto list = ps::processes();
  if (!list) return Wrapf(list.error(), "Error listing processes: {}", list.error());
  for (auto& process : *list) {
    if (process->Pid() == pid) return process;
  }
  // Success with a null pointer keeps "no such process" apart from "could not list";
  // WaitProcessTermination takes only the former as the end of the process.
  return std::shared_ptr<ps::Process>();
}

Result<std::vector<Process>> GetAllRunningProcesses(bool useImageName) {
  ASSIGN_OR_RETURN(auto list, ps::processes());
  std::vector<Process> result;
  for (const auto& process : list) {
    auto path = process->Path(useImageName);
    // A process may have ended since the snapshot or refuse access to its path; skipping it keeps
    // one such process from failing the whole list.
    if (!path || path->empty()) continue;
    result.push_back(Process{process->Executable(), *path, process->Pid()});
  }
  return result;
}

// There is no time limit: the wait lasts as long as a process with a matching name holds the
// identifier.
Status WaitProcessTermination(int pid, const std::string& expectedName, int intervalMs) {
  const std::string expected = utils::Normalize(expectedName);
  for (;;) {
    ASSIGN_OR_RETURN(auto process, FindProcess(pid));
    if (!process) return Ok();
    std::string found = utils::Normalize(process->Executable());
    // The system can give an identifier to another program once its owner has ended, so the name
    // is checked on each round. A substring is enough: "setup" accepts "setup.exe" but not
    // "Setup.exe", since case is kept.
    if (found.find(expected) == std::string::npos) {
      return Errorf("expecting process name {} but found {}", expected, found);
    }
    SleepForMs(intervalMs);
  }
}

std::vector<std::string> toCmdEnv(const Environment& environment) {
  std::vector<std::string> result;
  result.reserve(environment.size());
  for (const auto& [name, value] : environment) result.push_back(fmt::format("{}={}", name, value));
  return result;
}

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The form of std::equal with both end iterators returns false for texts of different lengths,
  // so no size check is needed.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Programs fail in odd ways without the system root, so a child given its own environment
// still gets this one variable (variable names are case-insensitive, as on Windows).
std::vector<std::string> ChildEnvironment(const Environment& environment) {
  std::vector<std::string> result = toCmdEnv(environment);
  // Ignoring case lets a caller's "SYSTEMROOT" count, which avoids a second entry for the same
  // variable.
  bool hasRoot = std::any_of(environment.begin(), environment.end(),
                             [](const auto& entry) { return EqualsIgnoringCase(entry.first, "SystemRoot"); });
  if (!hasRoot) {
    std::string root;
    // This process's own value is preferred; the Windows folder known to the shell is asked for
    // only when the variable cannot be read.
    if (auto parent = platform::GetEnvironmentVariableW("SystemRoot")) {
      root = *parent;
    } else if (auto windows = platform::SHGetSpecialFolderPathW(platform::kCsidlWindows)) {
      root = *windows;
    }
    result.push_back("SystemRoot=" + root);
  }
  return result;
}

}  // namespace

namespace {

// The length of the UTF-8 sequence that `lead` begins (1 for a byte that begins none).
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}
bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Where `text` ends without a sequence cut short at its end.
size_t WholeSequencesEnd(std::string_view text) {
  for (size_t back = 1; back <= std::min<size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if (IsUtf8Continuation(byte)) continue;
    return Utf8SequenceLength(byte) > back ? text.size() - back : text.size();
  }
  return text.size();
}

// Where `text` begins without the end of a sequence that began before it.
size_t WholeSequencesBegin(std::string_view text) {
  size_t begin = 0;
  while (begin < std::min<size_t>(3, text.size()) &&
         IsUtf8Continuation(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  return begin;
}

// "30 minutes", or "90 seconds" for a limit that is no whole number of minutes.
std::string DurationText(long long ms) {
  if (ms % 60000 == 0) return fmt::format("{} minutes", ms / 60000);
  return fmt::format("{} seconds", (ms + 999) / 1000);
}

// How often a program run with a time limit is looked at.
constexpr long long kTimeLimitPollMs = 200;

}  // namespace

void BoundedOutput::Append(std::string_view piece) {
  if (head_.size() < kKeptOutputHeadBytes) {
    const size_t n = std::min(kKeptOutputHeadBytes - head_.size(), piece.size());
    head_.append(piece.substr(0, n));
    piece.remove_prefix(n);
  }
  if (piece.empty()) return;
  if (piece.size() >= kKeptOutputTailBytes) {
    dropped_ += tail_.size() + (piece.size() - kKeptOutputTailBytes);
    tail_.assign(piece.substr(piece.size() - kKeptOutputTailBytes));
    tailStart_ = 0;
    return;
  }
  if (tail_.size() < kKeptOutputTailBytes) {
    const size_t n = std::min(kKeptOutputTailBytes - tail_.size(), piece.size());
    tail_.append(piece.substr(0, n));
    piece.remove_prefix(n);
  }
  // The ring is full: each new byte replaces the oldest one.
  dropped_ += piece.size();
  while (!piece.empty()) {
    const size_t n = std::min(kKeptOutputTailBytes - tailStart_, piece.size());
    tail_.replace(tailStart_, n, piece.substr(0, n));
    tailStart_ = (tailStart_ + n) % kKeptOutputTailBytes;
    piece.remove_prefix(n);
  }
}

std::string BoundedOutput::Text() const {
  std::string tail = tail_.substr(tailStart_) + tail_.substr(0, tailStart_);
  if (dropped_ == 0) return head_ + tail;
  const size_t headEnd = WholeSequencesEnd(head_);
  const size_t tailBegin = WholeSequencesBegin(tail);
  const uint64_t dropped = dropped_ + (head_.size() - headEnd) + tailBegin;
  return fmt::format("{}\n[... {} bytes of output dropped ...]\n{}",
                     std::string_view(head_).substr(0, headEnd), dropped,
                     std::string_view(tail).substr(tailBegin));
}

Result<LaunchOutput> LaunchProcessWithOpts(const CancellationToken& /*token*/,
                                           const Logger& /*logger*/,
                                           const std::string& executable,
                                           const std::optional<Environment>& environment,
                                           bool hide, bool async,
                                           const std::vector<std::string>& arguments) {
  platform::ProcessStartInfo info;
  info.executable = executable;
  info.arguments = arguments;
  if (environment) info.environment = ChildEnvironment(*environment);
  info.hidden = hide;

  if (async) {
    ASSIGN_OR_RETURN(auto pid, platform::CreateProcessW(info));
    (void)pid;
    return LaunchOutput{};
  }
  BoundedOutput standardOutput, standardError;
  info.onStandardOutput = [&](std::string_view piece) { standardOutput.Append(piece); };
  info.onStandardError = [&](std::string_view piece) { standardError.Append(piece); };
  // A missing executable and any other start or wait failure are all returned as the
  // error; callers read the exit code only when there is none.
  ASSIGN_OR_RETURN(auto outcome, platform::RunProcess(info));
  if (outcome.exitCode == 0) return LaunchOutput{0, standardOutput.Text()};
  return LaunchOutput{outcome.exitCode, standardError.Text()};
}

Result<LaunchOutput> LaunchProcessStreamingOutput(
    const std::string& executable, bool hide, const std::vector<std::string>& arguments,
    const std::function<void(std::string_view)>& onOutput) {
  platform::ProcessStartInfo info;
  info.executable = executable;
  info.arguments = arguments;
  info.hidden = hide;
  info.onStandardOutput = onOutput;
  BoundedOutput standardError;
  info.onStandardError = [&](std::string_view piece) { standardError.Append(piece); };
  ASSIGN_OR_RETURN(auto outcome, platform::RunProcess(info));
  if (outcome.exitCode == 0) return LaunchOutput{0, {}};
  return LaunchOutput{outcome.exitCode, standardError.Text()};
}

Result<int> LaunchProcessWithTimeLimit(const std::string& executable, bool hide,
                                       const std::vector<std::string>& arguments,
                                       long long timeLimitMs) {
  platform::ProcessStartInfo info;
  info.executable = executable;
  info.arguments = arguments;
  info.hidden = hide;
  ASSIGN_OR_RETURN(platform::DWORD pid, platform::CreateProcessW(info));
  Clock& clock = GetClock();
  const auto deadline = clock.Now() + std::chrono::milliseconds(timeLimitMs);
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<int> code, platform::GetExitCodeProcess(pid));
    if (code) return *code;
    const auto now = clock.Now();
    if (now >= deadline) break;
    clock.SleepFor(std::min<Clock::Duration>(std::chrono::milliseconds(kTimeLimitPollMs),
                                             deadline - now));
  }
  const std::string limit = DurationText(timeLimitMs);
  if (Status ended = platform::TerminateProcess(pid, 1); !ended) {
    // It may have ended on its own in the meantime; otherwise it is left as it is.
    ASSIGN_OR_RETURN(std::optional<int> code, platform::GetExitCodeProcess(pid));
    if (code) return *code;
    return TaskTimeoutError(fmt::format("{} did not end within {} and could not be ended: {}",
                                        executable, limit, ended.error()));
  }
  (void)platform::WaitForProcess(pid);  // collects the ended process
  return TaskTimeoutError(
      fmt::format("{} did not end within {}: it has been ended", executable, limit));
}

bool IsInvalidProcess(const Error& error) {
  // The codes count only in a path error, the kind that concerns the program file itself.
  if (!error.Is(ErrorKind::Path)) return false;
  auto code = error.OSCode();
  return code == platform::kErrorBadExeFormat || code == platform::kErrorInvalidExeSignature;
}

Status BackgroundWork::EndBackgroundWork() { return platform::EndBackgroundMode(); }

// The object holds no state and its destructor does nothing, so letting it go out of scope does
// not leave the mode: EndBackgroundWork must be called. When the mode cannot be entered, no object
// is returned.
Result<BackgroundWork> StartBackgroundWork() {
  RETURN_IF_ERROR(platform::BeginBackgroundMode());
  return BackgroundWork{};
}

Status SendMessageTimeout(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                          platform::LPARAM lParam, platform::UINT flags, platform::UINT timeoutMs,
                          platform::LRESULT* result) {
  ASSIGN_OR_RETURN(auto value,
                   platform::SendMessageTimeoutW(window, message, wParam, lParam, flags, timeoutMs));
  // Reached only on success, so after a failure or timeout error the caller's variable keeps its
  // earlier value.
  if (result) *result = value;
  return Ok();
}

Status SendNotifyMessage(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                         platform::LPARAM lParam) {
  return platform::SendNotifyMessageW(window, message, wParam, lParam);
}

}  // namespace tolvar
