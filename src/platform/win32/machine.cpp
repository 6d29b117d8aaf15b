// The machine on Windows is the real one: its root is the system drive, its user the one the
// process runs as. Nothing creates it.
//
// The settings that tests need and the system cannot give (free space, drive types, crash
// points, an unavailable service manager or task scheduler) are string values of the
// test-only registry key HKLM\SOFTWARE\Norvane\Tolvar Setup Test Settings, named as the
// emulated machine's settings. The key does not exist on a user's machine, so every setting
// is inert there.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/format.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::Narrow;
using win32::Wide;

namespace {

constexpr std::string_view kSettingsKey = "SOFTWARE\\Norvane\\Tolvar Setup Test Settings";

struct MachineState {
  std::mutex mutex;
  std::optional<std::string> root;
  std::optional<std::string> userName;
  std::optional<std::string> userSid;
};

MachineState& State() {
  static auto* state = new MachineState;
  return *state;
}

std::string SystemDrive() {
  auto drive = GetEnvironmentVariableW("SystemDrive");
  std::string root = drive && !drive->empty() ? *drive : std::string("C:");
  return root + "\\";
}

std::string QueryUserName() {
  wchar_t name[257];
  ::DWORD length = 257;
  if (!::GetUserNameW(name, &length) || length == 0) return "";
  return Narrow(std::wstring_view(name, length - 1));
}

std::string QueryUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  win32::Handle owned(token);
  ::DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return "";
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return "";
  }
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

const std::string& MachineRoot() {
  MachineState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.root) state.root = SystemDrive();
  return *state.root;
}

std::string SelectedMachineRoot() { return MachineRoot(); }

Status InitMachine(const std::string& root, const MachineSetup&) {
  return Error::PathError("InitMachine", root,
                          Errorf("a Windows machine is the real one: nothing creates it"));
}

bool IsMachine(const std::string& root) {
  return CleanPath(root) == CleanPath(MachineRoot());
}

std::string SystemDrivePath() { return MachineRoot(); }

std::string CurrentUserName() {
  MachineState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.userName) state.userName = QueryUserName();
  return *state.userName;
}

std::string CurrentUserSid() {
  MachineState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.userSid) state.userSid = QueryUserSid();
  return *state.userSid;
}

void ResetMachineCaches() {
  {
    MachineState& state = State();
    std::lock_guard lock(state.mutex);
    state.root.reset();
    state.userName.reset();
    state.userSid.reset();
  }
  ResetCrashPoints();
}

std::string MachineStoreFolder(const std::string& root) {
  return JoinPath(root, "ProgramData\\Norvane\\Tolvar Setup Test Settings");
}

std::string MachineStoreFolder() { return MachineStoreFolder(MachineRoot()); }

std::optional<std::string> GetMachineSetting(const std::string& /*root*/, std::string_view name) {
  auto key = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, kSettingsKey, RegAccess::Read, RegView::Native);
  if (!key) return std::nullopt;
  auto value = RegQueryValueExW(*key, name);
  if (!value || (value->type != kRegSz && value->type != kRegExpandSz) || value->text.empty()) {
    return std::nullopt;
  }
  return value->text;
}

std::optional<std::string> GetMachineSetting(std::string_view name) {
  return GetMachineSetting(MachineRoot(), name);
}

Status SetMachineSetting(const std::string& /*root*/, std::string_view name, std::string_view value) {
  if (value.empty()) {
    auto key = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, kSettingsKey, RegAccess::AllAccess,
                             RegView::Native);
    if (!key) return Ok();
    Status deleted = RegDeleteValueW(*key, name);
    if (!deleted && deleted.error().OSCode() == kErrorFileNotFound) return Ok();
    return deleted;
  }
  ASSIGN_OR_RETURN(HKEY key, RegCreateKeyExW(HKEY_ROOT::LOCAL_MACHINE, kSettingsKey,
                                             RegAccess::AllAccess, RegView::Native));
  return RegSetValueExW(key, name, RegValue::Sz(std::string(value)));
}

namespace {

std::string_view DriveTypeName(DriveType type) {
  switch (type) {
    case kDriveRemovable: return "a removable drive";
    case kDriveRemote: return "a network drive";
    case kDriveCdrom: return "a CD-ROM drive";
    case kDriveRamdisk: return "a RAM disk";
    default: return "a drive of unknown type";
  }
}

}  // namespace

// A path of the real machine is an absolute path on one of its fixed disks, cleaned: a drive
// that is not there, a share or another kind of drive cannot hold the suite (as the emulated
// machine holds it only on its drive C:).
Result<std::string> MachinePath(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  const bool drive = text.size() >= 3 && text[1] == ':' && text[2] == '\\' &&
                     std::isalpha(static_cast<unsigned char>(text[0]));
  const bool share = text.size() > 2 && text.starts_with("\\\\");
  if (share) return Errorf("{} is on a network share, not on a fixed disk of this machine", Quote(path));
  if (!drive) return Errorf("{} is not an absolute path of this machine", Quote(path));
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  auto type = GetDriveTypeW(text.substr(0, 3));
  if (!type || *type == kDriveNoRootDir) {
    return Errorf("{} is on drive {}:, which this machine does not have", Quote(path), letter);
  }
  if (*type != kDriveFixed) {
    return Errorf("{} is on {} ({}:), not on a fixed disk", Quote(path), DriveTypeName(*type), letter);
  }
  const std::wstring wide = Wide(text);
  const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD written = size == 0 ? 0 : ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (written == 0 || written >= size) return Errorf("{} is not an absolute path of this machine", Quote(path));
  full.resize(written);
  return Narrow(full);
}

// The real machine has no outside.
Status CheckInsideMachine(const std::string&) { return Ok(); }

}  // namespace tolvar::platform
