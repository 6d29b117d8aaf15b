// Files of the emulated machine with Windows semantics: Windows error codes, the read-only
// and hidden attributes (refused writes, replacements and removals with code 5, even for
// root), drive types, free space, directory links and exclusive locks.
//
// Failures are Error::PathError(op, path, Error::OS(code, message)) or, for operations on
// two paths, Error::LinkError(op, old, new, Error::OS(...)), as Go's os package reports them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/win_types.h"

namespace tolvar::platform {

// Open flags, with the values Go's os package uses on Windows (they appear in messages).
inline constexpr int kOpenReadOnly = 0x0;
inline constexpr int kOpenWriteOnly = 0x1;
inline constexpr int kOpenReadWrite = 0x2;
inline constexpr int kOpenExclusive = 0x80;
inline constexpr int kOpenTruncate = 0x200;
inline constexpr int kOpenAppend = 0x400;
inline constexpr int kOpenCreate = 0x40;
// The platform's own: the open fails when the last element of the path is a symbolic link.
inline constexpr int kOpenNoLink = 0x1000000;

// An open file; closed by Close() or at destruction.
class File {
 public:
  // Opens `path` with the flags above; `perm` gives the permission bits of a new file.
  static Result<File> Open(const std::string& path, int flags, uint32_t perm = 0666);

  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const;
  const std::string& Path() const { return path_; }
  // Reads up to buffer.size() bytes; 0 at the end of the file.
  Result<size_t> Read(std::span<uint8_t> buffer);
  // Writes the whole buffer.
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data);
  // Flushes to stable storage.
  Status Sync();
  Result<int64_t> Size();
  Status Seek(int64_t offset);
  Status Close();

 private:
  friend class MappedFile;  // maps the file it opened through this class

  intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
  std::string path_;
};

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // a real folder (a link to a folder is not one)
  bool isSymlink = false;
};

struct FileInfo {
  bool isDirectory = false;
  bool isSymlink = false;  // the path itself is a link (not followed)
  int64_t size = 0;
  uint32_t mode = 0;        // permission bits
  int64_t modifiedNs = 0;   // last change of the content, nanoseconds since 1970
};

// The Windows message of a system error code ("The system cannot find the file specified.").
std::string FormatMessageW(DWORD code);

// Information about a path; a link is not followed. Missing: error 2 (or 3 for a missing
// parent folder).
Result<FileInfo> Lstat(const std::string& path);
// The same, following links.
Result<FileInfo> Stat(const std::string& path);

// FILE_ATTRIBUTE_* bits of a path (READONLY, HIDDEN, DIRECTORY, NORMAL).
Result<DWORD> GetFileAttributesW(const std::string& path);
// Sets the READONLY and HIDDEN bits to those of `attributes`.
Status SetFileAttributesW(const std::string& path, DWORD attributes);

// Whether files here carry UNIX permission bits, so that only a file with the execute
// permission can be started (the emulated machine); on Windows any file can be started.
extern const bool kFilesCarryUnixModes;

Status SetFilePermissions(const std::string& path, uint32_t mode);
// On Windows any file can be started. Files applied from an image that carries no
// permissions (one made on Windows) must start here too: when no regular file below
// `folder` may be run, every regular file below it gets the execute permission wherever it
// may be read. A tree that holds a program keeps its permissions as the image gave them.
Status MakeAppliedFilesRunnable(const std::string& folder);

// Creates one folder (error 183 when it exists, 3 when the parent is missing).
Status CreateDirectoryW(const std::string& path, uint32_t mode = 0777);
// Creates a folder and every missing parent; an existing folder is not an error.
Status CreateDirectories(const std::string& path, uint32_t mode = 0777);
// As on Windows, the executable file of a running program of the machine can be neither
// removed, nor replaced by a rename, nor opened for writing: code 5. Moving it away is allowed.
//
// Removes a file (refused with 5 when it carries the read-only or hidden attribute).
Status DeleteFileW(const std::string& path);
// Removes an empty folder or a directory link (error 145 when not empty).
Status RemoveDirectoryW(const std::string& path);
// Removes a file, link or whole folder tree; a missing path is not an error. A link, whether
// `path` itself or found inside the tree, is removed as a link and never entered.
Status RemoveAll(const std::string& path);
// Renames, replacing an existing target file (MOVEFILE_REPLACE_EXISTING); error 17 across
// volumes; error 5 when the target carries the read-only or hidden attribute.
Status MoveFileExW(const std::string& source, const std::string& target);
// Entries of a folder (without "." and ".."), in name order.
Result<std::vector<DirEntry>> ReadDirectory(const std::string& path);
// The same one by one, in the system's order, holding one entry at a time (a folder may hold
// a great many); stops at the first error that `onEntry` returns, and returns it.
Status ForEachDirectoryEntry(const std::string& path,
                             const std::function<Status(const DirEntry&)>& onEntry);

// A directory symbolic link at `link` pointing to `target`.
Status CreateSymbolicLinkW(const std::string& link, const std::string& target);
Result<std::string> ReadLink(const std::string& link);
// The path with every link resolved (error 2 when it does not exist).
Result<std::string> GetFinalPathNameByHandleW(const std::string& path);

// DRIVE_* of the volume that holds `path`.
enum DriveType : UINT {
  kDriveUnknown = 0,
  kDriveNoRootDir = 1,
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdrom = 5,
  kDriveRamdisk = 6,
};
// The volume (mount point) that holds an absolute path.
Result<std::string> GetVolumePathNameW(const std::string& path);
// The drive type of the volume whose root is `rootPath` (from the mount table).
Result<DriveType> GetDriveTypeW(const std::string& rootPath);
// Bytes available to the caller on the volume of `path`.
Result<uint64_t> GetDiskFreeSpaceExW(const std::string& path);

// Ok when Windows can hold a file or folder of this name; otherwise an error that says why:
// a character it refuses (< > : " / \ | ? * or a control character), a name that ends with a
// space or a period, a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or
// without an extension), more than 255 UTF-16 code units, or no name at all. The emulated
// machine stands for Windows: the same rules hold on both backends. Two names of one folder
// that Windows takes for the same file have the same FileNameCaseKey (unicode.h).
Status CheckFileName(std::string_view name);

bool IsAbsolutePath(std::string_view path);
// The platform's path separator ("/" on the emulated machine, "\" on Windows) and joining
// with it.
extern const char kPathSeparator;
std::string JoinPath(std::string_view a, std::string_view b);
// Lexical cleaning: duplicate separators, "." and ".." resolved, no trailing separator.
std::string CleanPath(std::string_view path);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

// The current user's temporary folder on the machine (<root>/Users/<user>/AppData/Local/Temp),
// created when missing.
std::string GetTempPathW();
// The running executable's path, links resolved.
Result<std::string> GetModuleFileNameW();

// An exclusive lock on a file (created if missing; a symbolic link at its name is refused
// with 5); waits while another process holds it.
class FileLock {
 public:
  explicit FileLock(std::string path);
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::string& Path() const { return path_; }
  // Takes the lock, waiting as long as another process holds it.
  Status Lock();
  // Takes the lock only when it is free: error 33 otherwise.
  Status TryLock();
  Status Unlock();

 private:
  std::string path_;
  intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
};

}  // namespace tolvar::platform
