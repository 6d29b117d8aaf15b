// Processes on the Win32 API: Toolhelp snapshots, CreateProcessW with a quoted command line
// and a UTF-16 environment block, full 32-bit exit codes.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/backend.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::AppendQuoted;
using win32::Handle;
using win32::LastOsError;
using win32::Narrow;
using win32::OsError;
using win32::Wide;

namespace win32 {

// Quoted when the argument holds a space, a tab or a quote (or is empty), with the
// backslashes before a quote and at the end doubled.
void AppendQuoted(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(argument);
    return;
  }
  line.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

}  // namespace win32

namespace {

// The processes this process started and has not waited for yet.
struct Children {
  std::mutex mutex;
  std::map<DWORD, HANDLE> handles;
};

Children& StartedChildren() {
  static auto* children = new Children;
  return *children;
}

std::wstring CommandLine(const ProcessStartInfo& info) {
  std::wstring line;
  AppendQuoted(line, Wide(info.executable));
  for (const auto& argument : info.arguments) {
    line.push_back(L' ');
    AppendQuoted(line, Wide(argument));
  }
  return line;
}

// "NAME=value" entries as CreateProcessW takes them: sorted without regard to case, each
// ended by a NUL, the block by another.
std::wstring EnvironmentBlock(const std::vector<std::string>& variables) {
  std::vector<std::wstring> entries;
  for (const auto& variable : variables) entries.push_back(Wide(variable));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block.append(entry);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

HANDLE OpenNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                       0, nullptr);
}

struct StartedProcess {
  Handle process;
  DWORD pid = 0;
};

// Starts the program with the given standard handles (inheritable ones). Only these are
// passed on: a program started meanwhile by another thread must not receive the pipes of this
// one, or they would stay open after this child ended and its reader would wait for the other.
Result<StartedProcess> Start(const ProcessStartInfo& info, HANDLE input, HANDLE output, HANDLE error) {
  std::vector<HANDLE> inherited;
  for (HANDLE h : {input, output, error}) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<uint8_t> attributeBuffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return LastOsError();
  struct Deleter {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Deleter() { ::DeleteProcThreadAttributeList(list); }
  } deleter{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return LastOsError();
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = attributes;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (info.hidden) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  std::wstring line = CommandLine(info);
  std::wstring environment;
  if (info.environment) environment = EnvironmentBlock(*info.environment);
  std::wstring folder = Wide(info.workingDirectory);
  if (!folder.empty()) {
    // Told apart from a missing program, as the other backend does.
    DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return win32::LastPathFailure("chdir", info.workingDirectory);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return win32::PathFailure("chdir", info.workingDirectory, kErrorDirectory);
    }
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                        info.environment ? environment.data() : nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &process)) {
    return win32::LastPathFailure("exec", info.executable);
  }
  if (process.hThread != nullptr) ::CloseHandle(process.hThread);
  // Wine starts a program of its host (not a Windows program) without a process handle: its
  // end and exit code can never be known, so it is refused as Windows refuses it.
  if (process.hProcess == nullptr) return win32::PathFailure("exec", info.executable, ERROR_BAD_EXE_FORMAT);
  return StartedProcess{Handle(process.hProcess), process.dwProcessId};
}

// An inheritable copy of one of this process's standard handles, or the null device when it
// has none.
Handle InheritableStandardHandle(DWORD which, DWORD nullAccess) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  return Handle(OpenNullDevice(nullAccess));
}

// The reading end of a child's output pipe.
struct OutputPipe {
  Handle pipe;
  std::string text;
  bool ended = false;
  // When set, what arrives goes here instead of `text`.
  std::function<void(std::string_view)> sink;

  // Reads what the pipe holds now; true when something was read.
  bool ReadAvailable() {
    if (ended) return false;
    ::DWORD available = 0;
    if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
      ended = true;  // every writer has closed its end
      return false;
    }
    bool read = false;
    while (available > 0) {
      char buffer[65536];
      ::DWORD n = 0;
      if (!::ReadFile(pipe.get(), buffer, std::min<::DWORD>(available, sizeof buffer), &n, nullptr) ||
          n == 0) {
        ended = true;
        break;
      }
      if (sink) {
        sink(std::string_view(buffer, n));
      } else {
        text.append(buffer, n);
      }
      available -= n;
      read = true;
    }
    return read;
  }
};

// Collects both outputs until the child ends. What it wrote is then all in the pipes; a
// program that it started and that keeps the pipes open does not hold the caller any longer.
void CollectUntilExit(HANDLE process, OutputPipe& out, OutputPipe& err) {
  for (;;) {
    bool read = out.ReadAvailable();
    read = err.ReadAvailable() || read;
    if (out.ended && err.ended) break;
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      while (out.ReadAvailable() || err.ReadAvailable()) {
      }
      break;
    }
    if (!read) ::WaitForSingleObject(process, 5);
  }
}

}  // namespace

const ProgramTextEncoding kProgramTextEncoding = ProgramTextEncoding::kLatin1Cut;

std::string FormatCommandLine(const std::string& executable,
                              const std::vector<std::string>& arguments) {
  ProcessStartInfo info;
  info.executable = executable;
  info.arguments = arguments;
  return Narrow(CommandLine(info));
}

std::string DescribeExitCode(int exitCode) {
  const auto code = static_cast<uint32_t>(exitCode);
  if (code >= 0xC0000000u) {
    return fmt::format("0x{:08X} (the program ended with an exception)", code);
  }
  return std::to_string(code);
}

Result<std::vector<PROCESSENTRY32W>> SnapshotProcesses() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return LastOsError();
  ::PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<PROCESSENTRY32W> processes;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID, Narrow(entry.szExeFile)});
  }
  return processes;
}

Result<std::vector<MODULEENTRY32W>> SnapshotModules(DWORD pid) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
  if (!snapshot.valid()) return LastOsError();
  ::MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<MODULEENTRY32W> modules;
  for (BOOL more = ::Module32FirstW(snapshot.get(), &entry); more;
       more = ::Module32NextW(snapshot.get(), &entry)) {
    modules.push_back({Narrow(entry.szModule), Narrow(entry.szExePath)});
  }
  return modules;
}

Result<ProcessHandle> OpenProcess(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return LastOsError();
  return ProcessHandle{pid};
}

Result<std::string> QueryFullProcessImageNameW(const ProcessHandle& handle) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, handle.pid));
  if (!process.valid()) return LastOsError();
  std::wstring buffer(32768, L'\0');
  ::DWORD size = static_cast<::DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return LastOsError();
  buffer.resize(size);
  return Narrow(buffer);
}

Status CloseHandle(const ProcessHandle&) { return Ok(); }

DWORD GetCurrentProcessId() { return ::GetCurrentProcessId(); }

Status TerminateProcess(DWORD pid, UINT exitCode) {
  Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process.valid()) return LastOsError();
  if (!::TerminateProcess(process.get(), exitCode)) return LastOsError();
  return Ok();
}

bool ProcessExists(DWORD pid) {
  Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

Result<DWORD> CreateProcessW(const ProcessStartInfo& info) {
  Handle input(OpenNullDevice(GENERIC_READ));
  Handle sink, ownOutput, ownError;
  HANDLE output = nullptr, error = nullptr;
  if (info.inheritStandardStreams) {
    ownOutput = InheritableStandardHandle(STD_OUTPUT_HANDLE, GENERIC_WRITE);
    ownError = InheritableStandardHandle(STD_ERROR_HANDLE, GENERIC_WRITE);
    output = ownOutput.get();
    error = ownError.get();
  } else {
    sink = Handle(OpenNullDevice(GENERIC_WRITE));
    output = error = sink.get();
  }
  ASSIGN_OR_RETURN(StartedProcess started, Start(info, input.get(), output, error));
  Children& children = StartedChildren();
  std::lock_guard lock(children.mutex);
  children.handles[started.pid] = started.process.release();
  return started.pid;
}

Result<ProcessOutcome> RunProcess(const ProcessStartInfo& info) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) return LastOsError();
  if (!::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(outRead);
    ::CloseHandle(outWrite);
    return OsError(code);
  }
  // The reading ends stay with this process.
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  OutputPipe out{Handle(outRead)};
  OutputPipe err{Handle(errRead)};
  out.sink = info.onStandardOutput;
  err.sink = info.onStandardError;
  Handle input(OpenNullDevice(GENERIC_READ));
  auto started = Start(info, input.get(), outWrite, errWrite);
  // The child holds its own copies of the writing ends: ours are closed so that the pipes end
  // with the child.
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (!started) return started.error();
  CollectUntilExit(started->process.get(), out, err);
  ::WaitForSingleObject(started->process.get(), INFINITE);
  ::DWORD code = 0;
  if (!::GetExitCodeProcess(started->process.get(), &code)) return LastOsError();
  ProcessOutcome outcome;
  outcome.exitCode = static_cast<int>(code);
  outcome.standardOutput = std::move(out.text);
  outcome.standardError = std::move(err.text);
  return outcome;
}

Result<int> WaitForProcess(DWORD pid) {
  HANDLE process = nullptr;
  {
    Children& children = StartedChildren();
    std::lock_guard lock(children.mutex);
    auto it = children.handles.find(pid);
    if (it == children.handles.end()) return OsError(kErrorInvalidParameter);
    process = it->second;
    children.handles.erase(it);
  }
  Handle owned(process);
  ::WaitForSingleObject(process, INFINITE);
  ::DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return LastOsError();
  return static_cast<int>(code);
}

Result<std::optional<int>> GetExitCodeProcess(DWORD pid) {
  Children& children = StartedChildren();
  std::lock_guard lock(children.mutex);
  auto it = children.handles.find(pid);
  if (it == children.handles.end()) return OsError(kErrorInvalidParameter);
  if (::WaitForSingleObject(it->second, 0) != WAIT_OBJECT_0) return std::optional<int>();
  Handle owned(it->second);
  children.handles.erase(it);
  ::DWORD code = 0;
  if (!::GetExitCodeProcess(owned.get(), &code)) return LastOsError();
  return std::optional<int>(static_cast<int>(code));
}

Status BeginBackgroundMode() {
  if (!::SetPriorityClass(::GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN)) return LastOsError();
  return Ok();
}

Status EndBackgroundMode() {
  if (!::SetPriorityClass(::GetCurrentProcess(), PROCESS_MODE_BACKGROUND_END)) return LastOsError();
  return Ok();
}

std::vector<std::string> GetCommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Narrow(words[i]));
  ::LocalFree(words);
  return arguments;
}

std::map<std::string, std::string> GetEnvironment() {
  std::map<std::string, std::string> environment;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return environment;
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // "=C:=C:\x" entries are the shell's per-drive folders, not variables.
    size_t eq = text.find(L'=', 1);
    if (text.front() == L'=' || eq == std::wstring_view::npos) continue;
    environment[Narrow(text.substr(0, eq))] = Narrow(text.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return environment;
}

std::optional<std::string> GetEnvironmentVariableW(const std::string& name) {
  const std::wstring wideName = Wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);
  }
}

void ExitProcess(UINT exitCode) {
  std::fflush(nullptr);
  ::ExitProcess(exitCode);
}

namespace backend {

void KillCurrentProcess() {
  // As the task manager ends a process: no clean-up, no exit handlers.
  ::TerminateProcess(::GetCurrentProcess(), 137);
  for (;;) ::Sleep(INFINITE);
}

}  // namespace backend

}  // namespace tolvar::platform
