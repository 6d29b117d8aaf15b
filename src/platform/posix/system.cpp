/*
 * Answers Windows system calls from POSIX and from the emulated machine: standard handles, local
 * time, special folders, Windows version and product kind, fonts and debug text. The folders are
 * paths below the machine root, and the version answers are read from the machine's registry on
 * each call, so a changed value shows at once. VerSetConditionMask packs one comparison per
 * version field into a mask that VerifyVersionInfoW unpacks again, so both must use the same bit
 * positions. Shell change notices end up in the debug output.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix/registry_store.h"
#include "platform/registry.h"

namespace tolvar::platform {

using posix::WinError;

// localtime_r fills the caller's structure, so threads do not share the static buffer that
// localtime uses.
std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// The process counts as having a console as soon as one of descriptors 0 to 2 is open, whichever
// process identifier is passed.
bool AttachConsole(DWORD /*processId*/) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) return true;
  }
  return false;
}

// Maps the Windows numbers to descriptors, for example -11 to 1. A closed descriptor gives the
// value -1 as a successful result; only an unknown number gives an error.
Result<intptr_t> GetStdHandle(int which) {
  int fd;
  switch (which) {
    case -10: fd = 0; break;
    case -11: fd = 1; break;
    case -12: fd = 2; break;
    default: return WinError(kErrorInvalidHandle);
  }
  return ::fcntl(fd, F_GETFD) == -1 ? intptr_t{-1} : intptr_t{fd};
}

namespace {
// Accepts strict UTF-8 only. The bytes E2 82 AC give n = 3 and cp = 2, then 0x82, then 0x20AC,
// which passes.
bool ValidUtf8WithoutNul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<uint8_t>(text[i]);
    // The lead byte tells the length of the sequence; 0 marks a stray continuation byte or an
    // impossible lead. The bound check after it keeps a sequence cut off at the end from being
    // read past the text.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point for each length, indexed by n, rejects overlong forms: C0 80 decodes
    // to 0, below 0x80. Surrogates and values above 0x10FFFF are refused too.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}
}  // namespace

// Writes by length, so NUL bytes pass through, and flushes so that the text does not wait in the
// stdio buffer.
void WriteStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Appends the text to the file named by the environment variable. It does nothing when the
// variable is unset or empty, or when the text is not valid UTF-8, and a file that cannot be
// opened is ignored, so callers never see a failure.
void OutputDebugStringW(std::string_view text) {
  const char* path = std::getenv("TOLVAR_DEBUG_OUTPUT");
  if (!path || !*path || !ValidUtf8WithoutNul(text)) return;
  std::string line(text);
  // The newline joins the same buffer, so that text and line end go out in one write.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line keeps lines of concurrent writers whole.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Builds the path without checking that the folder exists. Only the Documents folder depends on
// the current user; an unlisted identifier gives the file-not-found error.
Result<std::string> SHGetSpecialFolderPathW(int csidl) {
  const std::string& root = MachineRoot();
  switch (csidl) {
    case kCsidlPersonal:
      return JoinPath(root, fmt::format("Users/{}/Documents", CurrentUserName()));
    case kCsidlFonts: return JoinPath(root, "Windows/Fonts");
    case kCsidlCommonPrograms:
      return JoinPath(root, "ProgramData/Microsoft/Windows/Start Menu/Programs");
    case kCsidlCommonDesktopDirectory: return JoinPath(root, "Users/Public/Desktop");
    case kCsidlCommonAppData: return JoinPath(root, "ProgramData");
    case kCsidlWindows: return JoinPath(root, "Windows");
    case kCsidlProgramFiles: return JoinPath(root, "Program Files");
    default: return WinError(kErrorFileNotFound);
  }
}

namespace {

constexpr std::string_view kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A value of the machine's CurrentVersion key, or nullopt when it is missing.
Result<std::optional<RegValue>> CurrentVersionValue(std::string_view key, std::string_view name) {
  // A missing key and a missing value both become nullopt, so callers can try another source. Any
  // other error is passed on, so that a failing store is not taken for an absent value.
  auto opened = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, key, RegAccess::Read, RegView::Native);
  if (!opened) {
    if (opened.error().OSCode() == kErrorFileNotFound) return std::optional<RegValue>();
    return opened.error();
  }
  auto value = RegQueryValueExW(*opened, name);
  if (!value) {
    if (value.error().OSCode() == kErrorFileNotFound) return std::optional<RegValue>();
    return value.error();
  }
  return std::optional<RegValue>(*value);
}

// Reads the leading digits and stops at the first other character. Text without leading digits, or
// a number too large for a DWORD, gives 0.
DWORD ParseNumber(std::string_view text) {
  DWORD n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Fields that ReadMachineVersion does not find in the registry keep these defaults; platformId and
// spMinor always do.
struct MachineVersion {
  DWORD major = 0, minor = 0, build = 0, platformId = 2;  // VER_PLATFORM_WIN32_NT
  DWORD spMajor = 0, spMinor = 0;
};

Result<MachineVersion> ReadMachineVersion() {
  MachineVersion v;
  ASSIGN_OR_RETURN(auto major, CurrentVersionValue(kCurrentVersion, "CurrentMajorVersionNumber"));
  ASSIGN_OR_RETURN(auto minor, CurrentVersionValue(kCurrentVersion, "CurrentMinorVersionNumber"));
  // The numeric pair is used only when both values exist; with just one of them the text decides
  // both numbers.
  if (major && minor) {
    v.major = static_cast<DWORD>(major->number);
    v.minor = static_cast<DWORD>(minor->number);
  } else {
    // Before Windows 10 the version is the text "6.1".
    ASSIGN_OR_RETURN(auto text, CurrentVersionValue(kCurrentVersion, "CurrentVersion"));
    if (!text) return Errorf("the machine's Windows version is not in the registry");
    std::string_view t = text->text;
    // "6.1" splits into 6 and 1. Without a dot the whole text is the major number and the minor
    // one stays 0.
    size_t dot = t.find('.');
    v.major = ParseNumber(t.substr(0, dot));
    if (dot != std::string_view::npos) v.minor = ParseNumber(t.substr(dot + 1));
  }
  ASSIGN_OR_RETURN(auto build, CurrentVersionValue(kCurrentVersion, "CurrentBuildNumber"));
  if (build) v.build = ParseNumber(build->text);
  ASSIGN_OR_RETURN(auto csd, CurrentVersionValue(kCurrentVersion, "CSDVersion"));
  constexpr std::string_view kServicePack = "Service Pack ";
  if (csd && std::string_view(csd->text).starts_with(kServicePack)) {
    // "Service Pack 1" gives 1; text with another beginning leaves the service pack at 0.
    v.spMajor = ParseNumber(std::string_view(csd->text).substr(kServicePack.size()));
  }
  return v;
}

// The condition of one field in the mask: three bits per field.
uint8_t ConditionOf(uint64_t mask, int shift) { return static_cast<uint8_t>((mask >> shift) & 7); }

// Whether `actual` relates to `wanted` as the condition says; error 87 for an unknown one.
Result<bool> Compare(DWORD actual, DWORD wanted, uint8_t condition) {
  switch (condition) {
    case kVerEqual: return actual == wanted;
    case kVerGreater: return actual > wanted;
    case kVerGreaterEqual: return actual >= wanted;
    case kVerLess: return actual < wanted;
    case kVerLessEqual: return actual <= wanted;
    default: return WinError(kErrorInvalidParameter);
  }
}

}  // namespace

Result<bool> IsOS(DWORD os) {
  if (os != kOsAnyServer) return false;
  ASSIGN_OR_RETURN(auto productType,
                   CurrentVersionValue("SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                                       "ProductType"));
  // When ProductType exists it settles the answer alone, even if it names no server.
  // InstallationType is asked only when it is missing. FoldName makes both comparisons ignore
  // case.
  if (productType) {
    const std::string type = posix::FoldName(productType->text);
    return type == "SERVERNT" || type == "LANMANNT";
  }
  ASSIGN_OR_RETURN(auto installation, CurrentVersionValue(kCurrentVersion, "InstallationType"));
  return installation && posix::FoldName(installation->text) == "SERVER";
}

// Adds a three-bit condition to the mask, so condition 3 for the major version adds 3 << 3 = 24.
// The bits are ORed in and do not replace a condition set earlier for the same field: 1 followed
// by 2 reads back as 3. Start from 0 and set each field once.
uint64_t VerSetConditionMask(uint64_t conditionMask, DWORD typeMask, uint8_t condition) {
  if (typeMask == 0 || condition == 0) return conditionMask;
  uint64_t c = condition & 7;
  // One field per call: the highest bit of the type mask names it.
  if (typeMask & 0x80) return conditionMask | c << 21;  // VER_PRODUCT_TYPE
  if (typeMask & 0x40) return conditionMask | c << 18;  // VER_SUITENAME
  if (typeMask & kVerServicePackMajor) return conditionMask | c << 15;
  if (typeMask & kVerServicePackMinor) return conditionMask | c << 12;
  if (typeMask & kVerPlatformId) return conditionMask | c << 9;
  if (typeMask & kVerBuildNumber) return conditionMask | c << 6;
  if (typeMask & kVerMajorVersion) return conditionMask | c << 3;
  if (typeMask & kVerMinorVersion) return conditionMask | c;
  return conditionMask;
}

Result<bool> VerifyVersionInfoW(const OSVERSIONINFOEXW& info, DWORD typeMask,
                                uint64_t conditionMask) {
  if (typeMask == 0 || conditionMask == 0) return WinError(kErrorInvalidParameter);
  ASSIGN_OR_RETURN(MachineVersion v, ReadMachineVersion());
  // Platform and build stand apart from the version order below: each must hold by itself, and the
  // first that fails ends the check.
  if (typeMask & kVerPlatformId) {
    ASSIGN_OR_RETURN(bool ok, Compare(v.platformId, info.dwPlatformId, ConditionOf(conditionMask, 9)));
    if (!ok) return false;
  }
  if (typeMask & kVerBuildNumber) {
    ASSIGN_OR_RETURN(bool ok, Compare(v.build, info.dwBuildNumber, ConditionOf(conditionMask, 6)));
    if (!ok) return false;
  }
  struct Field {
    DWORD bit;
    int shift;
    DWORD actual, wanted;
  };
  // The order of the rows is the order of precedence, and each shift must match the one in
  // VerSetConditionMask.
  const Field hierarchy[] = {
      {kVerMajorVersion, 3, v.major, info.dwMajorVersion},
      {kVerMinorVersion, 0, v.minor, info.dwMinorVersion},
      {kVerServicePackMajor, 15, v.spMajor, info.wServicePackMajor},
      {kVerServicePackMinor, 12, v.spMinor, info.wServicePackMinor},
  };
  // Compared as one version: the first field that differs decides; equal fields hand the
  // decision on to the next one asked for.
  bool result = true;
  // With "greater or equal", machine 10.0 against wanted 6.1 stops at the major number with true,
  // and the minor 0 is never held against 1. Machine 6.1 against 6.0 ties on the major number, so
  // the minor one decides. Fields absent from typeMask are skipped.
  for (const Field& f : hierarchy) {
    if (!(typeMask & f.bit)) continue;
    uint8_t condition = ConditionOf(conditionMask, f.shift);
    ASSIGN_OR_RETURN(result, Compare(f.actual, f.wanted, condition));
    bool goOn = f.actual == f.wanted && condition >= kVerEqual && condition <= kVerLessEqual;
    if (!goOn) break;
  }
  return result;
}

namespace {

// The number of faces FreeType finds in the file; 0 when it cannot open it as a font.
int fontFaceCount(const std::string& path) {
  // Each call has its own FreeType library, so concurrent calls share no FreeType state. It is
  // released on both paths, after the face that belongs to it.
  FT_Library library;
  if (FT_Init_FreeType(&library) != 0) return 0;
  int count = 0;
  FT_Face face;
  // Face index -1 only asks how many faces the file holds.
  if (FT_New_Face(library, path.c_str(), -1, &face) == 0) {
    count = static_cast<int>(face->num_faces);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return count;
}

}  // namespace

// Returns the number of faces in the file, 0 for failure. A relative name is looked up in the
// machine's Fonts folder.
int AddFontResourceW(const std::string& fileName) {
  std::string path = fileName;
  if (!IsAbsolutePath(path)) {
    auto fonts = SHGetSpecialFolderPathW(kCsidlFonts);
    if (!fonts) return 0;
    path = JoinPath(*fonts, fileName);
  }
  return fontFaceCount(path);
}

bool IsFontFile(const std::string& path) { return fontFaceCount(path) > 0; }

Status SHChangeNotify(long eventId, UINT flags) {
  OutputDebugStringW(fmt::format("SHChangeNotify event={:#x} flags={:#x}", eventId, flags));
  return Ok();
}

}  // namespace tolvar::platform
