#include "host_link.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/win32/win32.h"

namespace tolvar::platform::testing {

namespace {

using UnixFileName = char*(__cdecl*)(LPCWSTR);

// The host path of a Windows path (Wine's own export; the buffer is the process heap's).
Result<std::string> UnixPath(const std::string& path) {
  auto unixName = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return Errorf("not running under Wine");
  char* name = unixName(win32::Wide(path).c_str());
  if (!name) return Errorf("no host path for {}", path);
  std::string text(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return text;
}

}  // namespace

Status MakeHostLink(const std::string& link, const std::string& target) {
  ASSIGN_OR_RETURN(std::string hostTarget, UnixPath(target));
  ASSIGN_OR_RETURN(std::string hostParent, UnixPath(DirName(link)));
  const std::string hostLink = hostParent + "/" + BaseName(link);
  // Wine starts a host program from its path on drive Z: (the host's root), without a process
  // handle to wait on: the link's appearance is what tells that it ran.
  std::wstring command = win32::Wide("Z:\\bin\\ln -s \"" + hostTarget + "\" \"" + hostLink + "\"");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return win32::LastOsError();
  }
  if (process.hProcess) ::CloseHandle(process.hProcess);
  if (process.hThread) ::CloseHandle(process.hThread);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    ::DWORD attributes = ::GetFileAttributesW(win32::Wide(link).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Errorf("the host link {} did not appear", link);
}

}  // namespace tolvar::platform::testing
