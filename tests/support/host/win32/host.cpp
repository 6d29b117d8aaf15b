// Under Wine a Windows program can start a Linux program but gets no handle or pipe of it: the
// program is started through the host's shell with a small script that puts its standard input
// on a named pipe held open by a helper (ending the helper closes the input), its standard
// output in a file, and writes its process identifier and at the end its exit status beside
// them. A watchdog ends the program when the test's Wine prefix goes away, so that nothing
// outlives a test program that crashed.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/utf16.h"
#include "platform/win32/win32.h"
#include "support/host/host.h"
#include "support/host/socket.h"

namespace tolvar::testing {

namespace {

namespace fs = std::filesystem;
using platform::win32::AppendQuoted;
using platform::win32::Wide;

bool StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Wine's own path conversions (kernel32 exports of Wine only); null on Windows.
template <typename Function>
Function WineExport(const char* name) {
  FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name);
  return reinterpret_cast<Function>(reinterpret_cast<void*>(proc));
}
using ToUnix = char*(CDECL*)(LPCWSTR);
using ToDos = WCHAR*(CDECL*)(LPCSTR);

// The Windows path of a host path.
std::wstring DosPath(const std::string& hostPath) {
  static const ToDos convert = WineExport<ToDos>("wine_get_dos_file_name");
  if (convert != nullptr) {
    if (WCHAR* dos = convert(hostPath.c_str())) {
      std::wstring path = dos;
      HeapFree(GetProcessHeap(), 0, dos);
      if (path.starts_with(L"\\\\?\\")) path = path.substr(4);
      return path;
    }
  }
  std::wstring path = L"Z:" + Wide(hostPath);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

// Starts a host program without waiting for it (there is nothing to wait with).
bool StartHostProgram(const std::vector<std::string>& argv) {
  std::wstring line;
  AppendQuoted(line, DosPath(argv[0]));
  for (size_t i = 1; i < argv.size(); ++i) {
    line.push_back(L' ');
    AppendQuoted(line, Wide(argv[i]));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return false;
  }
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  return true;
}

// Runs "$@" with the folder $d (a folder of the test program) for its output and status. The
// named pipe lives in a folder of the host's own: Windows would block opening it to delete it.
// Every descriptor that Wine passed on is closed, but the script's own.
constexpr const char* kRunner = R"SH(d=$1; shift
exec </dev/null >/dev/null 2>&1
self=$(readlink -f "$0")
for fd in /proc/$$/fd/*; do
  n=${fd##*/}
  if [ "$n" -gt 2 ] 2>/dev/null && [ "$(readlink -f "$fd")" != "$self" ]; then eval "exec $n>&-"; fi
done
pipes=$(mktemp -d /tmp/tolvar-host-input.XXXXXX) || exit 1
mkfifo "$pipes/in" || exit 1
sleep 2147483647 > "$pipes/in" & holder=$!
"$@" < "$pipes/in" > "$d/out" 2> "$d/err" & child=$!
echo "$holder" > "$d/holder"
echo "$child" > "$d/pid.new" && mv "$d/pid.new" "$d/pid"
if [ -n "$WINEPREFIX" ]; then
  ( while kill -0 "$child" 2>/dev/null; do
      if [ ! -d "$WINEPREFIX" ]; then kill "$child" "$holder"; break; fi
      sleep 1
    done ) &
fi
wait "$child"; code=$?
kill "$holder" 2>/dev/null
rm -rf "$pipes"
echo "$code" > "$d/exit.new" && mv "$d/exit.new" "$d/exit"
)SH";

std::optional<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for a file to appear; its content, or none after `limit`.
std::optional<std::string> WaitForFile(const fs::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::error_code ec; fs::exists(path, ec)) return ReadWhole(path);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int FreePort() {
  if (!StartSockets()) return 0;
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  closesocket(fd);
  return port;
}

std::string HostPath(const std::string& path) {
  static const ToUnix convert = WineExport<ToUnix>("wine_get_unix_file_name");
  if (convert == nullptr) return path;
  std::wstring wide = Wide(path);
  if (char* unixPath = convert(wide.c_str())) {
    std::string result = unixPath;
    HeapFree(GetProcessHeap(), 0, unixPath);
    while (result.size() > 1 && result.ends_with('/') && !path.ends_with('\\') && !path.ends_with('/')) {
      result.pop_back();
    }
    return result;
  }
  // A file that does not exist yet: its folder's path and its name.
  auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos || slash == 0) return path;
  return HostPath(path.substr(0, slash)) + "/" + path.substr(slash + 1);
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void SetEnvironmentForTests(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wideName = Wide(name);
  std::wstring wideValue = value ? Wide(*value) : L"";
  SetEnvironmentVariableW(wideName.c_str(), value ? wideValue.c_str() : nullptr);
  // The C runtime keeps a copy of its own (an empty value removes the variable there).
  _wputenv_s(wideName.c_str(), wideValue.c_str());
}

Status InitMachineForTests(const std::string&) { return Ok(); }

Status CreateFileLinkForTests(const std::string& link, const std::string& target) {
  const std::wstring wideLink = Wide(link);
  const std::wstring wideTarget = Wide(target);
  if (!::CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      !::CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(), 0)) {
    return Errorf("CreateSymbolicLinkW {}: error {}", link, ::GetLastError());
  }
  // A system may report a link made that is not there.
  const DWORD attributes = ::GetFileAttributesW(wideLink.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return Errorf("CreateSymbolicLinkW {}: reported made, but no link is there", link);
  }
  return Ok();
}

Status CreateFolderLinkForTests(const std::string& link, const std::string& target) {
  const std::wstring wideLink = Wide(link);
  auto isLink = [&] {
    const DWORD attributes = ::GetFileAttributesW(wideLink.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  if (!UnderWine()) {
    const std::wstring wideTarget = Wide(target);
    if (!::CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        !::CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
      return Errorf("CreateSymbolicLinkW {}: error {}", link, ::GetLastError());
    }
    return isLink() ? Ok() : Errorf("CreateSymbolicLinkW {}: reported made, but no link is there", link);
  }
  // The host's ln gives no handle to wait on: the link's appearance tells that it ran.
  if (!StartHostProgram({"/bin/ln", "-s", HostPath(target), HostPath(link)})) {
    return Errorf("cannot start the host's ln: error {}", ::GetLastError());
  }
  for (int i = 0; i < 500; ++i) {
    if (isLink()) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Errorf("the host link {} did not appear", link);
}

namespace detail {

intptr_t ConnectLoopback(const std::string& host, int port) {
  if (!StartSockets()) return -1;
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<u_short>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(fd);
    return -1;
  }
  return static_cast<intptr_t>(fd);
}

bool SendAll(intptr_t socket, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    int n = send(static_cast<SOCKET>(socket), data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ReceiveAll(intptr_t socket) {
  std::string data;
  char buffer[16384];
  for (int n; (n = recv(static_cast<SOCKET>(socket), buffer, sizeof buffer, 0)) > 0;) {
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

void CloseSocket(intptr_t socket) { closesocket(static_cast<SOCKET>(socket)); }

}  // namespace detail

struct ChildProcess::Impl {
  fs::path folder;         // this program's view of the scratch folder
  std::string hostFolder;  // the host's
  int pid = -1;
  int holder = -1;
  std::optional<int> exitCode;
  size_t offset = 0;  // of the output read so far
  std::string pending;

  std::optional<int> ExitCode(std::chrono::seconds limit) {
    if (exitCode || pid < 0) return exitCode;
    if (auto text = WaitForFile(folder / "exit", limit)) exitCode = std::atoi(text->c_str());
    return exitCode;
  }
};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  static std::atomic<int> counter = 0;
  wchar_t temp[MAX_PATH + 1] = {};
  if (GetTempPathW(MAX_PATH + 1, temp) == 0) return false;
  impl_->folder = fs::path(temp) / ("tolvar-host-" + std::to_string(GetCurrentProcessId()) + "-" +
                                    std::to_string(GetTickCount64()) + "-" + std::to_string(++counter));
  std::error_code ec;
  fs::create_directories(impl_->folder, ec);
  if (ec) return false;
  impl_->hostFolder = HostPath(impl_->folder.string());
  if (impl_->hostFolder == impl_->folder.string()) return false;  // no Linux host: not under Wine
  std::ofstream(impl_->folder / "run.sh", std::ios::binary) << kRunner;

  std::vector<std::string> command = {"/bin/bash", impl_->hostFolder + "/run.sh", impl_->hostFolder};
  command.insert(command.end(), argv.begin(), argv.end());
  if (!StartHostProgram(command)) return false;
  auto pid = WaitForFile(impl_->folder / "pid", std::chrono::seconds(30));
  if (!pid) return false;
  impl_->pid = std::atoi(pid->c_str());
  impl_->holder = std::atoi(ReadWhole(impl_->folder / "holder").value_or("-1").c_str());
  return impl_->pid > 0;
}

std::string ChildProcess::ReadLine() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (auto text = ReadWhole(impl_->folder / "out"); text && text->size() > impl_->offset) {
      impl_->pending += text->substr(impl_->offset);
      impl_->offset = text->size();
    }
    if (auto newline = impl_->pending.find('\n'); newline != std::string::npos) {
      std::string line = impl_->pending.substr(0, newline);
      impl_->pending.erase(0, newline + 1);
      return line;
    }
    // At the end, what is left (the output is complete once the exit status is written).
    if (impl_->pid < 0 || impl_->ExitCode(std::chrono::seconds(0)) ||
        std::chrono::steady_clock::now() > deadline) {
      if (auto text = ReadWhole(impl_->folder / "out"); text && text->size() > impl_->offset) {
        impl_->pending += text->substr(impl_->offset);
        impl_->offset = text->size();
        continue;
      }
      return std::exchange(impl_->pending, "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::CloseInput() {
  // Once the program has ended, the script has ended the helper itself.
  if (impl_->holder > 0 && !impl_->ExitCode(std::chrono::seconds(0))) {
    StartHostProgram({"/bin/kill", std::to_string(impl_->holder)});
  }
  impl_->holder = -1;
}

int ChildProcess::Wait() {
  auto code = impl_->ExitCode(std::chrono::seconds(300));
  return code && *code < 128 ? *code : -1;
}

void ChildProcess::Stop() {
  if (impl_->pid > 0) {
    // As on Linux: the input closed first (a tolvar-server ends on it), then a termination.
    CloseInput();
    if (!impl_->ExitCode(std::chrono::seconds(5))) {
      StartHostProgram({"/bin/kill", std::to_string(impl_->pid)});
      impl_->ExitCode(std::chrono::seconds(10));
    }
  }
  impl_->pid = -1;
  impl_->holder = -1;
  if (!impl_->folder.empty()) {
    std::error_code ignored;
    fs::remove_all(impl_->folder, ignored);
  }
  impl_->folder.clear();
}

int ChildProcess::pid() const { return impl_->pid; }

}  // namespace tolvar::testing
