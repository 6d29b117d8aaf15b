/*
 * Lists running processes, waits for one to end by looking its identifier up repeatedly, and
 * starts programs through the platform layer. The launch functions fill a ProcessStartInfo and,
 * unless the start is detached, run the program to its end and choose the output by its exit code.
 * A non-zero exit code is a normal result; an error means the program could not be started or
 * waited for. Background mode and window messages are passed on to the platform.
 */
#include "common/utils/processes.h"

#include <algorithm>
#include <cctype>

#include "base/clock.h"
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

Result<LaunchOutput> LaunchProcessWithOpts(const CancellationToken& /*token*/,
                                           const Logger& /*logger*/,
                                           const std::string& executable,
                                           const std::optional<Environment>& environment,
                                           bool hide, bool async,
                                           const std::vector<std::string>& arguments) {
  platform::ProcessStartInfo info;
  info.executable = executable;
  info.arguments = arguments;
  // An empty map differs from no map: it still sets the child's environment, which then holds
  // SystemRoot alone.
  if (environment) info.environment = ChildEnvironment(*environment);
  info.hidden = hide;

  if (async) {
    // Nothing waits for the child and its identifier is dropped, so the exit code 0 returned here
    // says only that it started.
    ASSIGN_OR_RETURN(auto pid, platform::CreateProcessW(info));
    (void)pid;
    return LaunchOutput{};
  }
  // A missing executable and any other start or wait failure are all returned as the
  // error; callers read the exit code only when there is none.
  ASSIGN_OR_RETURN(auto outcome, platform::RunProcess(info));
  // Only one stream is returned and the other is dropped: exit code 3 gives {3, standard error},
  // even if the program also wrote to standard output.
  if (outcome.exitCode == 0) return LaunchOutput{0, std::move(outcome.standardOutput)};
  return LaunchOutput{outcome.exitCode, std::move(outcome.standardError)};
}

Result<LaunchOutput> LaunchProcessStreamingOutput(
    const std::string& executable, bool hide, const std::vector<std::string>& arguments,
    const std::function<void(std::string_view)>& onOutput) {
  platform::ProcessStartInfo info;
  info.executable = executable;
  info.arguments = arguments;
  info.hidden = hide;
  info.onStandardOutput = onOutput;
  ASSIGN_OR_RETURN(auto outcome, platform::RunProcess(info));
  // Standard output has already gone to onOutput piece by piece, so success has no text left to
  // return.
  if (outcome.exitCode == 0) return LaunchOutput{0, {}};
  return LaunchOutput{outcome.exitCode, std::move(outcome.standardError)};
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
