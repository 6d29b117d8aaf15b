// Processes of the machine: snapshots, image paths, creation and termination, and the
// background processing mode.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/win_types.h"

namespace tolvar::platform {

// One entry of a process snapshot (Toolhelp's PROCESSENTRY32W).
struct PROCESSENTRY32W {
  DWORD th32ProcessID = 0;
  DWORD th32ParentProcessID = 0;
  std::string szExeFile;  // the executable's file name
};

// One entry of a module snapshot (MODULEENTRY32W); the first module is the executable.
struct MODULEENTRY32W {
  std::string szModule;   // file name
  std::string szExePath;  // full path
};

// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) walked from first to last entry.
Result<std::vector<PROCESSENTRY32W>> SnapshotProcesses();
// CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid); fails with 5 for a process the caller
// may not inspect, with 87 for one that does not exist.
Result<std::vector<MODULEENTRY32W>> SnapshotModules(DWORD pid);

// A process handle opened with PROCESS_QUERY_LIMITED_INFORMATION.
struct ProcessHandle {
  DWORD pid = 0;
};
// Fails with 87 when no process has that identifier.
Result<ProcessHandle> OpenProcess(DWORD pid);
Result<std::string> QueryFullProcessImageNameW(const ProcessHandle& process);
Status CloseHandle(const ProcessHandle& process);

DWORD GetCurrentProcessId();

// Ends the process (error 87 when it does not exist). Linux cannot impose another process's
// exit code: the process is killed (SIGKILL) and a parent sees 128 + 9.
Status TerminateProcess(DWORD pid, UINT exitCode);

// Whether a process with that identifier exists.
bool ProcessExists(DWORD pid);

struct ProcessStartInfo {
  std::string executable;  // a path, or a bare name searched in the current folder and PATH
  std::vector<std::string> arguments;
  // Exactly these variables ("NAME=value") when set; the parent's environment otherwise.
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory;  // empty: the caller's
  bool hidden = false;           // CREATE_NO_WINDOW and SW_HIDE (nothing to hide here)
  // CreateProcessW only: the child writes to this process's standard output and error
  // instead of the null device.
  bool inheritStandardStreams = false;
  // RunProcess only: standard output (standard error) is handed over in pieces as it
  // arrives instead of being kept (ProcessOutcome::standardOutput, standardError then stay
  // empty).
  std::function<void(std::string_view)> onStandardOutput;
  std::function<void(std::string_view)> onStandardError;
};

struct ProcessOutcome {
  int exitCode = 0;
  std::string standardOutput;
  std::string standardError;
};

// The command line that starts `executable` with `arguments`, written as this platform
// writes one: on Windows the very line CreateProcessW receives (each argument quoted as the C
// runtime reads it back), on the emulated machine a POSIX shell's words (quoted where a shell
// would split or expand them). Logged, it can be run again as it stands.
std::string FormatCommandLine(const std::string& executable,
                              const std::vector<std::string>& arguments);

// An exit code as this platform shows it: decimal, except on Windows a code that is an
// NTSTATUS error (0xC0000000 and above: the program ended by an exception, such as
// 0xC0000005 for an access violation), which is written in hexadecimal and said so.
std::string DescribeExitCode(int exitCode);

// How the text that a console program writes (a listing of file names, say) reaches a pipe
// here.
enum class ProgramTextEncoding {
  // As the program holds it, UTF-8 (the emulated machine).
  kUtf8,
  // Through the C runtime's default locale, as on Windows: each character up to U+00FF as one
  // byte (Latin-1); at the first character beyond, the rest of that piece of text (one
  // printf argument: a whole path, say) is dropped without a sign.
  kLatin1Cut,
};
extern const ProgramTextEncoding kProgramTextEncoding;

// Starts the program without waiting; returns its identifier. A missing executable gives
// error 2, a file that is not a runnable program error 193 (as path errors).
Result<DWORD> CreateProcessW(const ProcessStartInfo& info);
// Runs the program to its end, capturing standard output and standard error apart.
Result<ProcessOutcome> RunProcess(const ProcessStartInfo& info);

// Waits for a process started by this process (CreateProcessW) and gives its exit code
// (128 + signal for a killed one); error 87 for any other process, or one already waited for.
Result<int> WaitForProcess(DWORD pid);
// The same without waiting: nullopt while the process runs; once it has ended its exit code,
// and the process is forgotten as after WaitForProcess.
Result<std::optional<int>> GetExitCodeProcess(DWORD pid);

// PROCESS_MODE_BACKGROUND_BEGIN / _END for the current process: idle I/O class and lowest
// CPU priority (nice 19) for all its threads, and back to the previous values. Going back
// to a higher CPU priority needs CAP_SYS_NICE: without it End fails with error 5.
Status BeginBackgroundMode();
Status EndBackgroundMode();

// The program's arguments in UTF-8, the program first: main's own on the emulated machine; on
// Windows those of GetCommandLineW (main's are in the ANSI code page, which loses characters).
std::vector<std::string> GetCommandLineArguments(int argc, char** argv);

// The process environment as a map (GetEnvironmentStringsW).
std::map<std::string, std::string> GetEnvironment();
// GetEnvironmentVariableW: nullopt when unset.
std::optional<std::string> GetEnvironmentVariableW(const std::string& name);

// Ends the current process at once with the code. A code of 255 or more is kept in the
// machine's store, so that a parent waiting through this layer sees all 32 bits.
[[noreturn]] void ExitProcess(UINT exitCode);

}  // namespace tolvar::platform
