// Volumes and drive types from the mount table.
//
// The volume that holds a path is the deepest mount point above it. Its drive type comes from
// its file system: network file systems are DRIVE_REMOTE, tmpfs and ramfs DRIVE_RAMDISK,
// iso9660 and udf DRIVE_CDROM, a removable or USB block device DRIVE_REMOVABLE, anything else
// DRIVE_FIXED. The volume that holds the machine root is drive C: and counts as a fixed disk
// whatever it is (tests often run on tmpfs or overlay file systems).
//
// Folders can be made to count as drives of another type with
//   TOLVAR_DRIVE_TYPES=/mnt/share=remote,/media/stick=removable
// (or the machine setting drive-types with the same text); each such folder is then a volume
// root of its own. Types: fixed, remote (or network), removable, cdrom, ramdisk, unknown.
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix/files_internal.h"

namespace tolvar::platform {

namespace {

struct MountEntry {
  std::string mountPoint;
  std::string fsType;
  std::string source;
  unsigned major = 0, minor = 0;
};

// "\040" and friends in mountinfo fields.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> ReadMounts() {
  std::vector<MountEntry> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mountPoint;
    fields >> id >> parent >> devno >> root >> mountPoint;
    std::string field;
    while (fields >> field && field != "-") {
    }
    MountEntry entry;
    entry.mountPoint = Unescape(mountPoint);
    fields >> entry.fsType >> entry.source;
    entry.source = Unescape(entry.source);
    if (sscanf(devno.c_str(), "%u:%u", &entry.major, &entry.minor) != 2) entry.major = entry.minor = 0;
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

bool IsUnder(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.starts_with(root) &&
                          path[root.size()] == '/');
}

// The path with links resolved as far as it exists; the missing rest appended as it is.
std::string Resolve(const std::string& path) {
  std::string existing = CleanPath(path);
  std::string rest;
  while (true) {
    char buffer[PATH_MAX];
    if (::realpath(existing.c_str(), buffer)) {
      return rest.empty() ? std::string(buffer) : JoinPath(buffer, rest);
    }
    if (existing == "/" || existing == ".") return CleanPath(path);
    rest = rest.empty() ? BaseName(existing) : JoinPath(BaseName(existing), rest);
    existing = DirName(existing);
  }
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
  std::string root;
  DriveType type;
};

std::vector<Override> ReadOverrides() {
  std::string text;
  if (const char* env = std::getenv("TOLVAR_DRIVE_TYPES"); env && *env) {
    text = env;
  } else if (auto setting = GetMachineSetting("drive-types")) {
    text = *setting;
  }
  std::vector<Override> overrides;
  std::istringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    size_t eq = entry.rfind('=');
    if (eq == std::string::npos || eq == 0) continue;
    auto type = ParseDriveType(entry.substr(eq + 1));
    if (!type || !IsAbsolutePath(entry)) continue;
    overrides.push_back({Resolve(entry.substr(0, eq)), *type});
  }
  return overrides;
}

std::string ReadSysFile(const std::string& path) {
  std::ifstream in(path);
  std::string value;
  std::getline(in, value);
  return value;
}

bool IsRemovableDevice(const MountEntry& mount) {
  if (mount.major == 0) return false;
  std::string dev = fmt::format("/sys/dev/block/{}:{}", mount.major, mount.minor);
  // A partition has no removable flag of its own; its disk, one level up, has.
  if (ReadSysFile(dev + "/removable") == "1" || ReadSysFile(dev + "/../removable") == "1") {
    return true;
  }
  char target[PATH_MAX];
  ssize_t n = ::readlink(dev.c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<size_t>(n)).find("/usb") != std::string_view::npos;
}

DriveType TypeOfFileSystem(const MountEntry& mount) {
  const std::string& fs = mount.fsType;
  static const char* kRemote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs",
                                  "afs", "ceph", "glusterfs", "fuse.glusterfs", "9p", "davfs",
                                  "fuse.davfs2", "fuse.rclone"};
  for (const char* remote : kRemote) {
    if (fs == remote) return kDriveRemote;
  }
  if (fs == "tmpfs" || fs == "ramfs") return kDriveRamdisk;
  if (fs == "iso9660" || fs == "udf") return kDriveCdrom;
  if (IsRemovableDevice(mount)) return kDriveRemovable;
  return kDriveFixed;
}

// The volume root of a resolved absolute path, with the mount entry behind it.
std::string VolumeOf(const std::string& resolved, const std::vector<MountEntry>& mounts,
                     const std::vector<Override>& overrides, const MountEntry** mount) {
  std::string best = "/";
  *mount = nullptr;
  for (const auto& m : mounts) {
    if (IsUnder(resolved, m.mountPoint) && m.mountPoint.size() >= best.size()) {
      best = m.mountPoint;
      *mount = &m;  // later entries of the same mount point cover earlier ones
    }
  }
  for (const auto& o : overrides) {
    if (IsUnder(resolved, o.root) && o.root.size() > best.size()) best = o.root;
  }
  return best;
}

}  // namespace

Result<std::string> GetVolumePathNameW(const std::string& path) {
  if (!IsAbsolutePath(path)) return posix::PathFailure("GetVolumePathName", path, kErrorInvalidParameter);
  const MountEntry* mount;
  auto mounts = ReadMounts();
  return VolumeOf(Resolve(path), mounts, ReadOverrides(), &mount);
}

Result<DriveType> GetDriveTypeW(const std::string& rootPath) {
  if (!IsAbsolutePath(rootPath)) return kDriveNoRootDir;
  char buffer[PATH_MAX];
  if (!::realpath(rootPath.c_str(), buffer)) return kDriveNoRootDir;
  const std::string resolved = buffer;
  auto mounts = ReadMounts();
  auto overrides = ReadOverrides();
  // A path inside a volume is answered for its volume.
  const MountEntry* mount;
  const std::string volume = VolumeOf(resolved, mounts, overrides, &mount);
  for (const auto& o : overrides) {
    if (o.root == volume) return o.type;
  }
  const MountEntry* systemMount;
  if (VolumeOf(Resolve(MachineRoot()), mounts, overrides, &systemMount) == volume) {
    return kDriveFixed;
  }
  if (!mount) return kDriveFixed;
  return TypeOfFileSystem(*mount);
}

Result<uint64_t> GetDiskFreeSpaceExW(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return posix::PathErrno("GetDiskFreeSpaceEx", path, errno);
  // The machine setting free-space=BYTES stands in for the free space of every volume, so
  // that space checks can be tried at exact amounts.
  if (auto forced = GetMachineSetting("free-space"); forced && !forced->empty()) {
    return static_cast<uint64_t>(std::strtoull(forced->c_str(), nullptr, 10));
  }
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace tolvar::platform
