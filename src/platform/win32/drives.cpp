// Volumes, drive types and free space on the Win32 API. Tests can make folders count as
// drives of another type and set the free space, through the test settings (drive-types,
// free-space; see machine.h), which nothing sets on a user's machine.
#include <windows.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::LastPathFailure;
using win32::Narrow;
using win32::PathFailure;
using win32::Wide;

namespace {

std::string Folded(std::string_view path) {
  std::string out = CleanPath(path);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsUnder(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) &&
                          (root.back() == '\\' || path[root.size()] == '\\'));
}

std::optional<DriveType> ParseDriveType(std::string_view text) {
  if (text == "fixed") return kDriveFixed;
  if (text == "remote" || text == "network") return kDriveRemote;
  if (text == "removable") return kDriveRemovable;
  if (text == "cdrom") return kDriveCdrom;
  if (text == "ramdisk") return kDriveRamdisk;
  if (text == "unknown") return kDriveUnknown;
  return std::nullopt;
}

struct Override {
  std::string root;  // folded
  std::string given;
  DriveType type;
};

std::vector<Override> ReadOverrides() {
  // Only the test setting: on Windows every test switch lives in one place.
  std::string text = GetMachineSetting("drive-types").value_or("");
  std::vector<Override> overrides;
  std::istringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    size_t eq = entry.rfind('=');
    if (eq == std::string::npos || eq == 0) continue;
    auto type = ParseDriveType(entry.substr(eq + 1));
    std::string folder = entry.substr(0, eq);
    if (!type || !IsAbsolutePath(folder)) continue;
    overrides.push_back({Folded(folder), CleanPath(folder), *type});
  }
  return overrides;
}

// The deepest test folder that holds the path.
const Override* OverrideOf(const std::string& path, const std::vector<Override>& overrides) {
  const std::string folded = Folded(path);
  const Override* best = nullptr;
  for (const auto& o : overrides) {
    if (IsUnder(folded, o.root) && (!best || o.root.size() > best->root.size())) best = &o;
  }
  return best;
}

}  // namespace

Result<std::string> GetVolumePathNameW(const std::string& path) {
  if (!IsAbsolutePath(path)) return PathFailure("GetVolumePathName", path, kErrorInvalidParameter);
  auto overrides = ReadOverrides();
  if (const Override* o = OverrideOf(path, overrides)) return o->given;
  wchar_t buffer[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(Wide(path).c_str(), buffer, MAX_PATH + 1)) {
    return LastPathFailure("GetVolumePathName", path);
  }
  return Narrow(buffer);
}

Result<DriveType> GetDriveTypeW(const std::string& rootPath) {
  if (!IsAbsolutePath(rootPath)) return kDriveNoRootDir;
  auto overrides = ReadOverrides();
  if (const Override* o = OverrideOf(rootPath, overrides)) return o->type;
  std::wstring root = Wide(rootPath);
  if (root.back() != L'\\') root.push_back(L'\\');
  UINT type = ::GetDriveTypeW(root.c_str());
  if (type == DRIVE_NO_ROOT_DIR && ::GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // A folder inside a volume is answered for its volume, as on the emulated machine; a
    // missing one has no root.
    auto volume = GetVolumePathNameW(rootPath);
    if (volume) type = ::GetDriveTypeW(Wide(*volume).c_str());
  }
  return static_cast<DriveType>(type);
}

Result<uint64_t> GetDiskFreeSpaceExW(const std::string& path) {
  if (auto setting = GetMachineSetting("free-space")) {
    uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(setting->data(), setting->data() + setting->size(), bytes);
    if (ec == std::errc() && end == setting->data() + setting->size()) return bytes;
  }
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(Wide(path).c_str(), &available, nullptr, nullptr)) {
    return LastPathFailure("GetDiskFreeSpaceEx", path);
  }
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace tolvar::platform
