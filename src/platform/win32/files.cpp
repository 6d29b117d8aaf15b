// Files on the Win32 API. Paths are UTF-8 inside the engine and UTF-16 at every call; errors
// are the system's own codes with the platform's texts.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/win32/links.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

const bool kFilesCarryUnixModes = false;

namespace win32 {

// Pairs the numeric code with the system's text for it, so callers can still tell errors apart by
// code.
Error OsError(DWORD code) { return Error::OS(code, FormatMessageW(code)); }

// For a code the caller already holds or has chosen itself. It does not look at the thread's last
// error, which a later system call may have replaced.
Error PathFailure(std::string_view op, std::string_view path, DWORD code) {
  return Error::PathError(op, path, OsError(code));
}

}  // namespace win32

using win32::Handle;
using win32::LastPathFailure;
using win32::LongPath;
using win32::Narrow;
using win32::PathFailure;
using win32::Wide;

namespace {

// Handles are stored as intptr_t, with -1 for none. That is the same bit pattern as
// INVALID_HANDLE_VALUE.
HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Whether the attributes name a link (a symbolic link or a junction; both are reparse points
// that the engine treats as links and never enters).
bool IsLink(DWORD attributes) {
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would count
  // as a link.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

DWORD AttributesOf(const std::string& path) { return ::GetFileAttributesW(LongPath(path).c_str()); }

}  // namespace

// ---- Open files ---------------------------------------------------------------------------

Result<File> File::Open(const std::string& path, int flags, uint32_t /*perm*/) {
  const int access = flags & (kOpenWriteOnly | kOpenReadWrite);
  DWORD desired = access == kOpenReadWrite   ? GENERIC_READ | GENERIC_WRITE
                  : access == kOpenWriteOnly ? GENERIC_WRITE
                                             : GENERIC_READ;
  if (flags & kOpenAppend) desired = (desired & ~GENERIC_WRITE) | FILE_APPEND_DATA;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) {
    disposition = CREATE_NEW;
  } else if ((flags & kOpenCreate) && (flags & kOpenTruncate)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & kOpenCreate) {
    disposition = OPEN_ALWAYS;
  } else if (flags & kOpenTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (flags & kOpenNoLink) {
    if (IsLink(AttributesOf(path))) return PathFailure("open", path, kErrorCantopen);
    attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  }
  // Writing onto a folder is refused with code 5 whatever the disposition (some systems
  // report a folder met by CREATE_ALWAYS as an existing file instead).
  const bool writes = access != kOpenReadOnly || (flags & kOpenTruncate);
  const DWORD existing = AttributesOf(path);
  if (writes && existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) {
    return PathFailure("open", path, kErrorAccessDenied);
  }
  // As the engine's files were always shared on Windows: others may read and write, not
  // delete or rename while the file is open.
  HANDLE h = ::CreateFileW(LongPath(path).c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastPathFailure("open", path);
  // Backup semantics let a folder open too: only for reading, as the file it is not, or a
  // write would land on the folder's handle instead of being refused.
  BY_HANDLE_FILE_INFORMATION opened{};
  if (writes && ::GetFileInformationByHandle(h, &opened) &&
      (opened.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return PathFailure("open", path, kErrorAccessDenied);
  }
  File file;
  file.handle_ = reinterpret_cast<intptr_t>(h);
  file.path_ = path;
  return file;
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // Marks the source as closed; otherwise both destructors would close the same handle.
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the file and lose its handle. The file held so far
  // is closed before the new handle is taken over, and a failure of that close is dropped.
  if (this != &other) {
    (void)Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

bool File::IsOpen() const { return handle_ != -1; }

// Returns the number of bytes read, which may be fewer than the buffer holds, so a caller that
// needs them all must loop. Zero means the end of the file, or a pipe whose other end was closed.
Result<size_t> File::Read(std::span<uint8_t> buffer) {
  ::DWORD read = 0;
  // Without the cap a buffer of exactly 4 GiB would become 0 in the cast, and the empty read would
  // look like the end of the file.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(AsHandle(handle_), buffer.data(), want, &read, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return LastPathFailure("read", path_);
  }
  return static_cast<size_t>(read);
}

// Returns success once all the data is written. On an error the pieces already written stay in the
// file.
Status File::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ::DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(AsHandle(handle_), data.data(), chunk, &written, nullptr)) {
      return LastPathFailure("write", path_);
    }
    // Moves on by what the system took, not by what was offered, so a short write is continued
    // from where it stopped.
    data = data.subspan(written);
  }
  return Ok();
}

Status File::Write(std::string_view data) {
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Flushes what the system has buffered for this file to the device. Write alone does not wait for
// that.
Status File::Sync() {
  if (!::FlushFileBuffers(AsHandle(handle_))) return LastPathFailure("sync", path_);
  return Ok();
}

Result<int64_t> File::Size() {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(AsHandle(handle_), &size)) return LastPathFailure("stat", path_);
  return static_cast<int64_t>(size.QuadPart);
}

// The offset counts from the start of the file. The next Read or Write goes on from there, except
// in append mode, where writes still land at the end.
Status File::Seek(int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(AsHandle(handle_), to, nullptr, FILE_BEGIN)) {
    return LastPathFailure("seek", path_);
  }
  return Ok();
}

// May be called again at no cost: a closed file gives success. The destructor and move assignment
// rely on this.
Status File::Close() {
  if (handle_ == -1) return Ok();
  HANDLE h = AsHandle(handle_);
  // Cleared before the close, so that a failed close is not tried again by the destructor on a
  // handle value the system may have given to another object by then.
  handle_ = -1;
  if (!::CloseHandle(h)) return LastPathFailure("close", path_);
  return Ok();
}

// ---- Information --------------------------------------------------------------------------

namespace {
// A FILETIME counts 100 ns intervals since 1601.
int64_t NanosecondsSince1970(const FILETIME& time) {
  // The offset in 100 ns steps between the two epochs. A time 10,000,000 steps past it gives
  // 10,000,000 * 100 = 1,000,000,000 ns, one second. Earlier times come out negative.
  constexpr int64_t kIntervalsFrom1601To1970 = 116444736000000000;
  const int64_t intervals =
      static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  return (intervals - kIntervalsFrom1601To1970) * 100;
}
}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return LastPathFailure("lstat", path);
  }
  FileInfo info;
  info.isSymlink = IsLink(data.dwFileAttributes);
  info.isDirectory = !info.isSymlink && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  info.size = info.isDirectory ? 0
                               : static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) |
                                                      data.nFileSizeLow);
  info.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777;
  info.modifiedNs = NanosecondsSince1970(data.ftLastWriteTime);
  return info;
}

Result<FileInfo> Stat(const std::string& path) {
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links to what they name.
  Handle h(::CreateFileW(LongPath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return LastPathFailure("stat", path);
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h.get(), &data)) return LastPathFailure("stat", path);
  FileInfo info;
  info.isDirectory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info.isSymlink = IsLink(AttributesOf(path));
  info.size = info.isDirectory ? 0
                               : static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) |
                                                      data.nFileSizeLow);
  info.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777;
  info.modifiedNs = NanosecondsSince1970(data.ftLastWriteTime);
  return info;
}

Result<DWORD> GetFileAttributesW(const std::string& path) {
  DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastPathFailure("GetFileAttributes", path);
  // Callers see three attributes at most. A file with nothing but the archive bit is reported as
  // normal, and a link shows no reparse bit.
  DWORD kept = attributes & (kFileAttributeReadonly | kFileAttributeHidden | kFileAttributeDirectory);
  return kept == 0 ? kFileAttributeNormal : kept;
}

Status SetFileAttributesW(const std::string& path, DWORD attributes) {
  DWORD current = AttributesOf(path);
  if (current == INVALID_FILE_ATTRIBUTES) return LastPathFailure("SetFileAttributes", path);
  constexpr DWORD kSettable = kFileAttributeReadonly | kFileAttributeHidden;
  DWORD next = (current & ~(kSettable | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) |
               (attributes & kSettable);
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(LongPath(path).c_str(), next)) {
    return LastPathFailure("SetFileAttributes", path);
  }
  return Ok();
}

Status SetFilePermissions(const std::string& path, uint32_t /*mode*/) {
  // Windows files carry no permission bits: any file may be started. The path must exist.
  if (AttributesOf(path) == INVALID_FILE_ATTRIBUTES) return LastPathFailure("chmod", path);
  return Ok();
}

// ---- Folders, removal, moves ------------------------------------------------------------

Status CreateDirectoryW(const std::string& path, uint32_t /*mode*/) {
  if (!::CreateDirectoryW(LongPath(path).c_str(), nullptr)) return LastPathFailure("mkdir", path);
  return Ok();
}

Status CreateDirectories(const std::string& path, uint32_t mode) {
  DWORD attributes = AttributesOf(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return PathFailure("mkdir", path, kErrorPathNotFound);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != ".") RETURN_IF_ERROR(CreateDirectories(parent, mode));
  if (!::CreateDirectoryW(LongPath(path).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastPathFailure("mkdir", path);
  }
  return Ok();
}

Status DeleteFileW(const std::string& path) {
  if (IsLink(AttributesOf(path))) RETURN_IF_ERROR(win32::RequireReadableLink("remove", path));
  if (!::DeleteFileW(LongPath(path).c_str())) return LastPathFailure("remove", path);
  return Ok();
}

Status RemoveDirectoryW(const std::string& path) {
  // A directory link is removed as the link itself, never what it names: on Windows
  // RemoveDirectoryW does exactly that, once the link reads back as one.
  if (IsLink(AttributesOf(path))) RETURN_IF_ERROR(win32::RequireReadableLink("remove", path));
  if (!::RemoveDirectoryW(LongPath(path).c_str())) return LastPathFailure("remove", path);
  return Ok();
}

// Removes a file, a link or a whole tree, contents before the folder that holds them. A path that
// does not exist counts as success, so a removal that was cut short can be repeated.
Status RemoveAll(const std::string& path) {
  DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return PathFailure("RemoveAll", path, code);
  }
  if (IsLink(attributes)) {
    // The system removes directory links with its folder call and file links with its file call.
    // This comes before the folder case below, so the target of a link is not listed or emptied.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path) : DeleteFileW(path);
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileW(path);
  // The names are collected in full before the first removal, so deleting does not disturb a
  // running enumeration.
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDirectory(path));
  Status first = Ok();
  for (const DirEntry& entry : entries) {
    Status removed = RemoveAll(JoinPath(path, entry.name));
    // One entry that cannot be removed, such as a file in use, does not stop the rest. The first
    // error is kept, as the one to report.
    if (!removed && first) first = removed;
    // A tree cut half way (a forced end while a series goes) is what an uninstall run again
    // must cope with.
    if (removed) CrashPoint("folder-entry-removed");
  }
  // The folder still holds something now, so removing it would fail too, with an error that says
  // less than the first one.
  if (!first) return first;
  return RemoveDirectoryW(path);
}

Status MoveFileExW(const std::string& source, const std::string& target) {
  // A link is moved as the link itself (as MoveFileExW does on Windows), and only once it reads
  // back as a link; afterwards its new name must be a link again.
  std::optional<std::string> linkTarget;
  if (IsLink(AttributesOf(source))) {
    Status readable = win32::RequireReadableLink("rename", source);
    if (!readable) return Error::LinkError("rename", source, target, readable.error());
    linkTarget = *ReadLink(source);
  }
  if (!::MoveFileExW(LongPath(source).c_str(), LongPath(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD code = ::GetLastError();
    return Error::LinkError("rename", source, target, win32::OsError(code));
  }
  if (linkTarget && !IsLink(AttributesOf(target))) {
    // The system moved the folder the link names: it goes back where it was.
    const bool restored = ::MoveFileExW(LongPath(target).c_str(), LongPath(*linkTarget).c_str(), 0);
    return Error::LinkError(
        "rename", source, target,
        Errorf("the system moved the folder {} that the link names instead of the link{}",
               *linkTarget, restored ? "; the folder was put back" : ", and it could not be put back"));
  }
  return Ok();
}

Status ForEachDirectoryEntry(const std::string& path,
                             const std::function<Status(const DirEntry&)>& onEntry) {
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(LongPath(JoinPath(path, "*")).c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return Ok();  // an empty folder
    if (code == ERROR_DIRECTORY) code = ERROR_PATH_NOT_FOUND;
    return PathFailure("open", path, code);
  }
  struct Closer {
    HANDLE find;
    ~Closer() { ::FindClose(find); }
  } closer{find};
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    DirEntry entry;
    entry.name = Narrow(name);
    entry.isSymlink = IsLink(data.dwFileAttributes);
    entry.isDirectory = !entry.isSymlink && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    RETURN_IF_ERROR(onEntry(entry));
  } while (::FindNextFileW(find, &data));
  const DWORD code = ::GetLastError();
  if (code != ERROR_NO_MORE_FILES) return PathFailure("readdir", path, code);
  return Ok();
}

// ---- Directory links ----------------------------------------------------------------------

namespace {

// The reparse data of symbolic links and junctions (declared by the driver kit, not by the
// SDK headers).
struct ReparseData {
  // The system fixes this layout, so fields must not be moved or resized. The tag, length and
  // reserved fields take 8 bytes, and ReparseDataLength counts what follows them.
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  // ReparseTag tells which member is valid. They differ by the Flags field, so the names start at
  // byte 20 for a symbolic link and at byte 16 for a junction.
  union {
    struct {
      // Offsets and lengths are in bytes, not characters, and offsets count from the start of
      // PathBuffer.
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      ULONG Flags;
      WCHAR PathBuffer[1];
    } SymbolicLink;
    struct {
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      WCHAR PathBuffer[1];
    } MountPoint;
  };
};

// "\??\C:\x" and "\\?\C:\x" are the kernel's forms of "C:\x".
std::wstring WithoutNtPrefix(std::wstring path) {
  // At most one prefix is taken off; a path with neither is returned unchanged.
  for (std::wstring_view prefix : {std::wstring_view(L"\\??\\"), std::wstring_view(L"\\\\?\\")}) {
    if (path.starts_with(prefix)) {
      path.erase(0, prefix.size());
      if (path.starts_with(L"UNC\\")) path.replace(0, 4, L"\\\\");
      break;
    }
  }
  return path;
}

}  // namespace

Result<std::string> ReadLink(const std::string& link) {
  Handle h(::CreateFileW(LongPath(link).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return LastPathFailure("readlink", link);
  std::vector<uint8_t> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  ::DWORD returned = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
    return LastPathFailure("readlink", link);
  }
  const auto* data = reinterpret_cast<const ReparseData*>(buffer.data());
  const WCHAR* names = nullptr;
  USHORT offset = 0, length = 0;
  if (data->ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    names = data->SymbolicLink.PathBuffer;
    offset = data->SymbolicLink.PrintNameOffset;
    length = data->SymbolicLink.PrintNameLength;
    if (length == 0) {
      offset = data->SymbolicLink.SubstituteNameOffset;
      length = data->SymbolicLink.SubstituteNameLength;
    }
  } else if (data->ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = data->MountPoint.PathBuffer;
    offset = data->MountPoint.SubstituteNameOffset;
    length = data->MountPoint.SubstituteNameLength;
  } else {
    return PathFailure("readlink", link, kErrorNotAReparsePoint);
  }
  std::wstring target(names + offset / sizeof(WCHAR), length / sizeof(WCHAR));
  return Narrow(WithoutNtPrefix(std::move(target)));
}

namespace win32 {

// Succeeds if a link exists, can be read, and names the target.
Status CheckDirectoryLink(const std::string& link, const std::string& target) {
  if (!IsLink(AttributesOf(link))) {
    return Errorf("the system reported the directory link as created, but no link exists at {}",
                  link);
  }
  auto read = ReadLink(link);
  if (!read) {
    return Wrapf(read.error(), "the directory link at {} cannot be read back: {}", link,
                 read.error());
  }
  // The texts are compared exactly. A target that reads back with other letter case or an added
  // trailing backslash counts as wrong, although the system would reach the same folder.
  if (*read != target) {
    return Errorf("the directory link at {} points at {}, not at {}", link, *read, target);
  }
  return Ok();
}

Status CreateJunction(const std::string& link, const std::string& target) {
  wchar_t full[MAX_PATH * 4];
  ::DWORD n = ::GetFullPathNameW(Wide(target).c_str(), MAX_PATH * 4, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 4) return LastPathFailure("junction", target);
  const std::wstring printName(full, n);
  const std::wstring substituteName = L"\\??\\" + printName;

  // The reparse data: the kernel's form of the target, then the form shown to users, each
  // followed by a NUL.
  std::vector<uint8_t> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, 0);
  auto* data = reinterpret_cast<ReparseData*>(buffer.data());
  const size_t header = offsetof(ReparseData, MountPoint.PathBuffer);
  const size_t substituteBytes = substituteName.size() * sizeof(WCHAR);
  const size_t printBytes = printName.size() * sizeof(WCHAR);
  const size_t pathBytes = substituteBytes + printBytes + 2 * sizeof(WCHAR);
  if (header + pathBytes > buffer.size()) return PathFailure("junction", target, kErrorFilenameExcedRange);
  data->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  data->ReparseDataLength = static_cast<USHORT>(header - offsetof(ReparseData, MountPoint) + pathBytes);
  data->MountPoint.SubstituteNameOffset = 0;
  data->MountPoint.SubstituteNameLength = static_cast<USHORT>(substituteBytes);
  data->MountPoint.PrintNameOffset = static_cast<USHORT>(substituteBytes + sizeof(WCHAR));
  data->MountPoint.PrintNameLength = static_cast<USHORT>(printBytes);
  auto* names = reinterpret_cast<uint8_t*>(data->MountPoint.PathBuffer);
  std::memcpy(names, substituteName.data(), substituteBytes);
  std::memcpy(names + substituteBytes + sizeof(WCHAR), printName.data(), printBytes);

  const std::wstring wideLink = LongPath(link);
  if (!::CreateDirectoryW(wideLink.c_str(), nullptr)) return LastPathFailure("junction", link);
  ::DWORD code = ERROR_SUCCESS;
  {
    Handle h(::CreateFileW(wideLink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ::DWORD returned = 0;
    if (!h.valid()) {
      code = ::GetLastError();
    } else if (!::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                                  static_cast<::DWORD>(header + pathBytes), nullptr, 0, &returned,
                                  nullptr)) {
      code = ::GetLastError();
    }
  }
  if (code != ERROR_SUCCESS) {
    // The folder made above is still a plain empty folder: removing it touches nothing else.
    ::RemoveDirectoryW(wideLink.c_str());
    return PathFailure("junction", link, code);
  }
  return Ok();
}

// Called before a link is removed or renamed. What the link points at does not matter, just that
// the system can say it.
Status RequireReadableLink(std::string_view op, const std::string& path) {
  auto read = ReadLink(path);
  if (read) return Ok();
  return Error::PathError(
      op, path,
      Wrapf(read.error(),
            "the system does not read this link back ({}); it is left alone, since acting on it "
            "could reach the folder it points at",
            read.error()));
}

}  // namespace win32

Status CreateSymbolicLinkW(const std::string& link, const std::string& target) {
  // Whatever is at the link's name makes the call fail, as on Windows; some systems report
  // success without even looking.
  if (AttributesOf(link) != INVALID_FILE_ATTRIBUTES) {
    return Error::LinkError("symlink", target, link, win32::OsError(kErrorAlreadyExists));
  }
  const std::wstring wideLink = LongPath(link);
  // The target is stored as given: the link reads back as it was asked for.
  const std::wstring wideTarget = Wide(target);
  // Unprivileged creation where the system allows it (developer mode), else as the
  // administrator the engine runs as.
  BOOLEAN created = ::CreateSymbolicLinkW(
      wideLink.c_str(), wideTarget.c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (!created && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    created = ::CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY);
  }
  if (!created) {
    ::DWORD code = ::GetLastError();
    if (code != ERROR_PRIVILEGE_NOT_HELD) {
      return Error::LinkError("symlink", target, link, win32::OsError(code));
    }
    // Symbolic links are refused to this process: a junction names a local folder just as
    // well, and needs no privilege.
    Status junction = win32::CreateJunction(link, target);
    if (!junction) {
      return Error::LinkError(
          "symlink", target, link,
          Wrapf(junction.error(), "symbolic links are refused ({}) and so is a junction: {}",
                win32::OsError(code), junction.error()));
    }
  }
  // A call that reports success must have made the link, pointing where asked: anything else
  // is a failure, never a link that silently is not there.
  Status checked = win32::CheckDirectoryLink(link, target);
  if (!checked) return Error::LinkError("symlink", target, link, checked.error());
  return Ok();
}

Result<std::string> GetFinalPathNameByHandleW(const std::string& path) {
  Handle h(::CreateFileW(LongPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return LastPathFailure("GetFinalPathNameByHandle", path);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return LastPathFailure("GetFinalPathNameByHandle", path);
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n + 1);
  }
  return Narrow(WithoutNtPrefix(std::move(buffer)));
}

// ---- Temporary folder, own path ----------------------------------------------------------

std::string GetTempPathW() {
  // Trailing separators are cut off further down, but not below three characters, so that "C:\"
  // stays a root and does not become "C:".
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  std::string folder = n == 0 ? std::string("C:\\Windows\\Temp") : Narrow(std::wstring_view(buffer, n));
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  (void)CreateDirectories(folder);
  // Creating the folder is an attempt whose failure is dropped; the caller gets the name either
  // way and meets the error when it uses the folder.
  return folder;
}

Result<std::string> GetModuleFileNameW() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // The null module stands for the program that is running.
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return LastPathFailure("GetModuleFileName", "");
    // Unlike the call above, this one cuts a long path off and does not say how much room it
    // needs. A full buffer therefore counts as too small and is doubled: 260, 520, 1040.
    if (n < buffer.size()) {
      buffer.resize(n);
      return Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// ---- The installation lock ------------------------------------------------------------

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  // The lock goes with the handle; the source must not release it when it is destroyed.
  other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // The lock held so far is released before the other one is taken over. A self-move must skip
  // this, or it would give up its own lock.
  if (this != &other) {
    (void)Unlock();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { (void)Unlock(); }

namespace {

Result<HANDLE> OpenLockFile(const std::string& path) {
  // A link at the lock's name could make the lock write elsewhere: refused.
  if (IsLink(AttributesOf(path))) return PathFailure("open", path, kErrorAccessDenied);
  HANDLE h = ::CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastPathFailure("open", path);
  return h;
}

Status LockWith(FileLock& lock, const std::string& path, intptr_t& handle, DWORD flags) {
  // A non-negative-one handle means this object holds the lock already. Locking again through a
  // second handle would wait for itself, so it succeeds at once; locks are not counted, and one
  // Unlock releases.
  if (handle != -1) return Ok();
  ASSIGN_OR_RETURN(HANDLE h, OpenLockFile(path));
  // Zeroed, it makes the range start at byte 0, and the two MAXDWORD values stretch it over any
  // file size. A range may reach past the end, so an empty file can be locked.
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &at)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(h);
    // Both codes can mean that someone else holds the lock; callers get a single one to test for.
    return PathFailure("lock", path, code == ERROR_IO_PENDING ? kErrorLockViolation : code);
  }
  (void)lock;
  // Stored after the lock is held, so a handle other than -1 implies a held lock. The failure
  // paths leave it at -1.
  handle = reinterpret_cast<intptr_t>(h);
  return Ok();
}

}  // namespace

// Waits for as long as another holder keeps the lock.
Status FileLock::Lock() { return LockWith(*this, path_, handle_, 0); }

// Returns an error at once when the lock is held elsewhere.
Status FileLock::TryLock() { return LockWith(*this, path_, handle_, LOCKFILE_FAIL_IMMEDIATELY); }

// Does nothing when no lock is held, so the destructor can call it after an explicit Unlock. The
// file itself stays on disk.
Status FileLock::Unlock() {
  if (handle_ == -1) return Ok();
  HANDLE h = AsHandle(handle_);
  handle_ = -1;
  // Must name the same range that LockWith locked, since the system does not release part of a
  // lock.
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
  ::CloseHandle(h);
  return Ok();
}

// Any file can be started on Windows: nothing to give.
Status MakeAppliedFilesRunnable(const std::string&) { return Ok(); }

}  // namespace tolvar::platform
