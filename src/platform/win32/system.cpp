// Machine facts and shell services on the Win32 API.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/utf16.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::Narrow;
using win32::OsError;
using win32::Wide;

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  return local;
}

bool AttachConsole(DWORD processId) {
  return ::AttachConsole(processId == 0 ? ATTACH_PARENT_PROCESS : processId) != 0;
}

Result<intptr_t> GetStdHandle(int which) {
  if (which != -10 && which != -11 && which != -12) return OsError(kErrorInvalidHandle);
  HANDLE h = ::GetStdHandle(static_cast<DWORD>(which));
  if (h == INVALID_HANDLE_VALUE) return win32::LastOsError();
  return h == nullptr ? intptr_t{-1} : reinterpret_cast<intptr_t>(h);
}

namespace {
bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t codePoint = 0;
    const size_t used = DecodeUtf8(text, i, codePoint);
    if (used == 0) return false;
    i += used;
  }
  return true;
}
}  // namespace

void WriteStandardOutput(std::string_view text) {
  // What the C runtime still holds comes first.
  std::fflush(stdout);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  ::DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    const std::wstring wide = Wide(text);
    // In pieces: old consoles refuse large writes.
    constexpr size_t kPiece = 8192;
    for (size_t at = 0; at < wide.size(); at += kPiece) {
      ::DWORD written = 0;
      const size_t n = std::min(kPiece, wide.size() - at);
      if (!::WriteConsoleW(out, wide.data() + at, static_cast<::DWORD>(n), &written, nullptr)) return;
    }
    return;
  }
  while (!text.empty()) {
    ::DWORD written = 0;
    const auto n = static_cast<::DWORD>(std::min<size_t>(text.size(), 1u << 20));
    if (!::WriteFile(out, text.data(), n, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void OutputDebugStringW(std::string_view text) {
  // What cannot be converted is not written, as on the emulated machine.
  if (text.find('\0') != std::string_view::npos || !IsValidUtf8(text)) return;
  const std::wstring wide = Wide(text);
  ::OutputDebugStringW(wide.c_str());
  // Tests read the debugger output from a file named by the test setting, as on the emulated
  // machine.
  if (auto path = GetMachineSetting("debug-output")) {
    std::string line(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    if (auto file = File::Open(*path, kOpenWriteOnly | kOpenCreate | kOpenAppend)) {
      (void)file->Write(line);
    }
  }
}

// The engine names its folders by CSIDL; the system answers them as known folders.
Result<std::string> SHGetSpecialFolderPathW(int csidl) {
  const KNOWNFOLDERID* folder = nullptr;
  switch (csidl) {
    case kCsidlPersonal: folder = &FOLDERID_Documents; break;
    case kCsidlFonts: folder = &FOLDERID_Fonts; break;
    case kCsidlCommonPrograms: folder = &FOLDERID_CommonPrograms; break;
    case kCsidlCommonDesktopDirectory: folder = &FOLDERID_PublicDesktop; break;
    case kCsidlCommonAppData: folder = &FOLDERID_ProgramData; break;
    case kCsidlWindows: folder = &FOLDERID_Windows; break;
    case kCsidlProgramFiles: folder = &FOLDERID_ProgramFiles; break;
    default: return OsError(kErrorFileNotFound);
  }
  PWSTR path = nullptr;
  // Neither created nor checked: the callers decide what a missing folder means.
  HRESULT result = ::SHGetKnownFolderPath(*folder, KF_FLAG_DONT_VERIFY, nullptr, &path);
  if (FAILED(result) || path == nullptr) {
    if (path != nullptr) ::CoTaskMemFree(path);
    return OsError(kErrorFileNotFound);
  }
  std::string text = Narrow(path);
  ::CoTaskMemFree(path);
  return text;
}

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(::OSVERSIONINFOEXW*);

// The true version of the system (GetVersionEx answers what the program's manifest allows).
Result<::OSVERSIONINFOEXW> SystemVersion() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (!rtlGetVersion) return win32::LastOsError();
  ::OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (rtlGetVersion(&info) != 0) return OsError(kErrorInvalidFunction);
  return info;
}

}  // namespace

Result<bool> IsOS(DWORD os) {
  if (os != kOsAnyServer) return false;
  // The product type of the version record: the shell's own IsOS answers wrongly on some
  // systems that only emulate Windows.
  ASSIGN_OR_RETURN(::OSVERSIONINFOEXW info, SystemVersion());
  return info.wProductType != VER_NT_WORKSTATION;
}

uint64_t VerSetConditionMask(uint64_t conditionMask, DWORD typeMask, uint8_t condition) {
  return ::VerSetConditionMask(conditionMask, typeMask, condition);
}

Result<bool> VerifyVersionInfoW(const OSVERSIONINFOEXW& info, DWORD typeMask,
                                uint64_t conditionMask) {
  ::OSVERSIONINFOEXW native{};
  native.dwOSVersionInfoSize = sizeof native;
  native.dwMajorVersion = info.dwMajorVersion;
  native.dwMinorVersion = info.dwMinorVersion;
  native.dwBuildNumber = info.dwBuildNumber;
  native.dwPlatformId = info.dwPlatformId;
  native.wServicePackMajor = info.wServicePackMajor;
  native.wServicePackMinor = info.wServicePackMinor;
  ::SetLastError(ERROR_SUCCESS);
  if (::VerifyVersionInfoW(&native, typeMask, conditionMask)) return true;
  DWORD code = ::GetLastError();
  // A refusal without a system error is a plain "no", as 1150 is.
  if (code == ERROR_SUCCESS || code == ERROR_OLD_WIN_VERSION) return false;
  return OsError(code);
}

int AddFontResourceW(const std::string& fileName) {
  return ::AddFontResourceW(Wide(fileName).c_str());
}

bool IsFontFile(const std::string& path) {
  // A private load is this process's alone, and removing it again leaves the session as it was.
  const std::wstring wide = Wide(path);
  if (::AddFontResourceExW(wide.c_str(), FR_PRIVATE, nullptr) == 0) return false;
  ::RemoveFontResourceExW(wide.c_str(), FR_PRIVATE, nullptr);
  return true;
}

Status SHChangeNotify(long eventId, UINT flags) {
  ::SHChangeNotify(eventId, flags, nullptr, nullptr);
  return Ok();
}

}  // namespace tolvar::platform
