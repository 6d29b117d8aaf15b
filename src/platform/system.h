// Machine facts and shell services of the emulated machine: console and debugger output,
// special folders, the Windows version and edition, fonts and shell notifications.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/win_types.h"

namespace tolvar::platform {

// The current time in the machine's time zone.
std::tm LocalTimeNow();

// Console: attaches to the parent's console (always possible here when standard streams
// exist). GetStdHandle gives the handle of STD_INPUT_HANDLE (-10), STD_OUTPUT_HANDLE (-11)
// or STD_ERROR_HANDLE (-12): here the file descriptor, -1 for none.
bool AttachConsole(DWORD processId);
Result<intptr_t> GetStdHandle(int which);

// Writes UTF-8 text to standard output as it stands, so that a console shows it as written:
// on Windows a console receives it through WriteConsoleW (whatever its code page), a file or
// a pipe the UTF-8 bytes without the C runtime's line-end translation; flushed at once.
void WriteStandardOutput(std::string_view text);

// Writes the text to the debugger and, for tests, to the file named by TOLVAR_DEBUG_OUTPUT
// (on Windows by the test setting debug-output, see machine.h) when set, one line per call (a
// line break is added unless the text ends with one).
// A text that is not valid UTF-8 or holds a NUL cannot be converted and is not written.
void OutputDebugStringW(std::string_view text);

// CSIDL values of SHGetSpecialFolderPathW that the engine asks for.
enum CSIDL : int {
  kCsidlPersonal = 5,
  kCsidlFonts = 20,
  kCsidlCommonPrograms = 23,
  kCsidlCommonDesktopDirectory = 25,
  kCsidlCommonAppData = 35,
  kCsidlWindows = 36,
  kCsidlProgramFiles = 38,
};
// The folder's path (below the machine root on the emulated machine, the system's known
// folder on Windows); does not create it. Error 2 for an unknown CSIDL.
Result<std::string> SHGetSpecialFolderPathW(int csidl);

// IsOS(OS_ANYSERVER): whether the machine runs a server edition (ProductType of
// HKLM\SYSTEM\CurrentControlSet\Control\ProductOptions, else InstallationType of the
// CurrentVersion key). Other values of `os` are not emulated and give false.
inline constexpr DWORD kOsAnyServer = 29;
Result<bool> IsOS(DWORD os);

// OSVERSIONINFOEXW as VerifyVersionInfoW reads it.
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize = 284;
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  uint16_t wServicePackMajor = 0;
  uint16_t wServicePackMinor = 0;
};
inline constexpr DWORD kVerMinorVersion = 0x1;
inline constexpr DWORD kVerMajorVersion = 0x2;
inline constexpr DWORD kVerBuildNumber = 0x4;
inline constexpr DWORD kVerPlatformId = 0x8;
inline constexpr DWORD kVerServicePackMinor = 0x10;
inline constexpr DWORD kVerServicePackMajor = 0x20;
inline constexpr uint8_t kVerEqual = 1;
inline constexpr uint8_t kVerGreater = 2;
inline constexpr uint8_t kVerGreaterEqual = 3;
inline constexpr uint8_t kVerLess = 4;
inline constexpr uint8_t kVerLessEqual = 5;

uint64_t VerSetConditionMask(uint64_t conditionMask, DWORD typeMask, uint8_t condition);
// True when the machine satisfies the conditions; false when it does not (where Windows
// returns FALSE with GetLastError 1150); other failures as errors (87 for an empty type or
// condition mask or an unknown condition). As on Windows, the build number is tested on its
// own, while major version, minor version, service-pack major and minor are tested as one
// hierarchy: a later field is only looked at while the earlier ones are equal and their
// condition allows equality. The machine's version comes from
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion.
Result<bool> VerifyVersionInfoW(const OSVERSIONINFOEXW& info, DWORD typeMask,
                                uint64_t conditionMask);

// AddFontResourceW: the number of fonts added from the file (0 when it is not a font that
// FreeType can open). `fileName` is a file name in the fonts folder or a full path.
int AddFontResourceW(const std::string& fileName);

// Whether the file at `path` holds at least one font that the system can load, checked
// without making it available to anyone (on Windows it is loaded privately into this process
// and let go at once).
bool IsFontFile(const std::string& path);

// SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, null, null): recorded in the machine's
// debug output; never fails here.
inline constexpr long kShcneAssocChanged = 0x08000000;
Status SHChangeNotify(long eventId, UINT flags);

}  // namespace tolvar::platform
