/*
 * Carries out Windows-style file operations with POSIX calls and reports failures as Windows error
 * codes. Where Windows would refuse an operation that POSIX allows, the code first looks at the
 * stored attributes, the running programs and the flock state, and then makes the system call. An
 * errno passes through one translation table, while a refusal decided here names its code
 * directly. Open files and locks own a descriptor, with -1 meaning none, and moving the object
 * hands that descriptor over.
 */
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <functional>

#include "platform/machine.h"
#include "platform/posix/files_internal.h"
#include "platform/posix/running_images.h"
#include "platform/posix/registry_store.h"

namespace tolvar::platform {

// Modes have a real effect here: they reach mkdir, open and chmod, the first two still narrowed by
// the process umask.
const bool kFilesCarryUnixModes = true;

namespace posix {

// The path matters for ENOENT alone and the flag for EEXIST alone. The stat made here can
// overwrite errno, so work from the value passed in.
DWORD WinCodeFromErrno(int err, std::string_view path, bool exclusiveCreate) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: {
      // A missing parent folder is "path not found", as Windows reports it.
      std::string parent = DirName(path);
      struct stat st;
      // For "a/b/c.txt" the result is "path not found" when "a/b" is absent or is not a folder,
      // and "file not found" when it is one. A parent of "." is taken as present without a look.
      if (parent != "." && (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        return kErrorPathNotFound;
      }
      return kErrorFileNotFound;
    }
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return kErrorAccessDenied;
    case EEXIST: return exclusiveCreate ? kErrorFileExists : kErrorAlreadyExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EXDEV: return kErrorNotSameDevice;
    case EBUSY: return kErrorBusy;
    // The kernel gives ETXTBSY for opening a program for writing while it is being executed.
    case ETXTBSY: return kErrorSharingViolation;
    // This is how flock with LOCK_NB says that another holder has the lock.
    case EWOULDBLOCK: return kErrorLockViolation;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EBADF: return kErrorInvalidHandle;
    case EINVAL: return kErrorInvalidParameter;
    // Besides a loop of links, an O_NOFOLLOW open of a symbolic link ends here. OpenLockFile picks
    // its own code for that case.
    case ELOOP: return kErrorCantopen;
    case ENOTSUP: return kErrorNotSupported;
    case ENOEXEC: return kErrorBadExeFormat;
    case ETIMEDOUT: return kErrorTimeout;
    default: return kErrorInvalidFunction;
  }
}

// For refusals decided by these rules, where no errno exists; PathErrno is the counterpart after a
// failed system call.
Error PathFailure(std::string_view op, std::string_view path, DWORD code) {
  return Error::PathError(op, path, WinError(code));
}

Error PathErrno(std::string_view op, std::string_view path, int err, bool exclusiveCreate) {
  return PathFailure(op, path, WinCodeFromErrno(err, path, exclusiveCreate));
}

}  // namespace posix

using posix::PathErrno;
using posix::PathFailure;

// Makes one level: a missing parent is an error, and so is a name that already exists, unlike in
// CreateDirectories.
Status CreateDirectoryW(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return PathErrno("mkdir", path, errno);
  return Ok();
}

// Works upwards to the nearest existing ancestor, then creates on the way back. For "/a/b/c" with
// just "/a" present, the call for "/a/b/c" calls itself for "/a/b", whose parent returns at once;
// then "/a/b" is made, then "/a/b/c".
Status CreateDirectories(const std::string& path, uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathFailure("mkdir", path, kErrorPathNotFound);
  }
  std::string parent = DirName(path);
  // Ends the recursion. A path that is its own parent would repeat forever, and "." and "/" are
  // taken to exist.
  if (parent != path && parent != "." && parent != "/") {
    RETURN_IF_ERROR(CreateDirectories(parent, mode));
  }
  // Another process may create the folder between the stat above and this call, so EEXIST counts
  // as success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathErrno("mkdir", path, errno);
  return Ok();
}

// The result of creating the folder is dropped, so the name is returned even when the folder could
// not be made.
std::string GetTempPathW() {
  // The current user's own temporary folder, inside the machine as on Windows, so that lock
  // and temporary files never meet another machine's (or the host's).
  std::string folder = JoinPath(MachineRoot(), fmt::format("Users/{}/AppData/Local/Temp", CurrentUserName()));
  (void)CreateDirectories(folder);
  return folder;
}

Result<std::string> GetModuleFileNameW() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return PathErrno("readlink", "/proc/self/exe", errno);
  // readlink writes no terminating zero, so the returned count has to supply the length.
  return std::string(buffer, static_cast<size_t>(n));
}

// ---- Attributes -------------------------------------------------------------------------
//
// READONLY and HIDDEN live in the extended attribute user.DOSATTRIB as the text "0x<hex>"
// (for example "0x3" for both); a file without the attribute has neither. Where the file
// system keeps no user extended attributes, READONLY falls back to the permission bits (no
// write bit for anybody) and HIDDEN is not kept.

namespace {

constexpr const char* kDosAttrib = "user.DOSATTRIB";
// Limits both reading and writing: other attribute bits are dropped instead of stored or reported.
constexpr DWORD kKeptAttributes = kFileAttributeReadonly | kFileAttributeHidden;

bool NoXattrSupport(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// The kept bits of an existing path (links followed); errno on failure.
int ReadDosBits(const std::string& path, const struct stat& st, DWORD& bits) {
  // Text without a hex prefix, or without digits after it, leaves this at zero and still counts as
  // success, so it reads as no flags.
  bits = 0;
  char value[64];
  // A value longer than 63 bytes fails with ERANGE, which goes back to the caller as an error.
  ssize_t n = ::getxattr(path.c_str(), kDosAttrib, value, sizeof value - 1);
  if (n >= 0) {
    std::string_view text(value, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      DWORD parsed = 0;
      // from_chars does not accept a "0x" prefix, hence the two skipped characters. "0x23" is
      // parsed as 0x23, and the mask leaves 0x3, read-only and hidden.
      auto [ptr, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), parsed, 16);
      if (ec == std::errc()) bits = parsed & kKeptAttributes;
    }
    return 0;
  }
  // The attribute is simply absent, which is the normal state of an unflagged file.
  if (errno == ENODATA) return 0;
  if (NoXattrSupport(errno)) {
    // Mode 0444 reads as read-only, 0644 does not. Folders are left out, since their write bits
    // govern their entries.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) bits = kFileAttributeReadonly;
    return 0;
  }
  return errno;
}

// Whether the file at `path` (not followed when it is a link) is flagged read-only or hidden.
bool IsFlagged(const std::string& path) {
  struct stat st;
  // A missing name is not flagged, so creating a new file gets through. A link is not flagged
  // either, so its target's attributes do not block removing the link.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  DWORD bits = 0;
  return ReadDosBits(path, st, bits) == 0 && (bits & kKeptAttributes) != 0;
}

// Windows sharing, emulated with flock: a regular file on which another open file
// description holds an exclusive lock is in use and cannot be removed or renamed.
bool IsInUse(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The file may be swapped after the lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a
  // FIFO from holding up the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  // A file that cannot be opened for reading is reported as not in use; the removal or rename that
  // follows gives its own verdict.
  if (fd < 0) return false;
  // Locks belong to the open file description, so a lock held elsewhere in this same process
  // counts too. A shared lock also conflicts with the exclusive one requested here.
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // closing releases a lock we may have taken
  return busy;
}

// Whether the existing file is the image of a running program, which Windows neither
// deletes nor replaces nor opens for writing.
bool IsRunningProgram(const struct stat& st) {
  // The match is by device and inode, so another hard link to the running program is recognised as
  // well.
  return S_ISREG(st.st_mode) && posix::IsRunningImage(st.st_dev, st.st_ino);
}

}  // namespace

Result<DWORD> GetFileAttributesW(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved because the lstat overwrites errno, and the error to report is the one from following
    // the path.
    int err = errno;
    // A dangling link still exists as a name.
    if (::lstat(path.c_str(), &st) != 0) return PathErrno("GetFileAttributes", path, err);
  }
  DWORD bits = 0;
  // After a successful stat the type cannot be a link, so this exception concerns dangling links:
  // the attribute cannot be read through them, and they come out as normal.
  if (int err = ReadDosBits(path, st, bits); err != 0 && !S_ISLNK(st.st_mode)) {
    return PathErrno("GetFileAttributes", path, err);
  }
  if (S_ISDIR(st.st_mode)) bits |= kFileAttributeDirectory;
  // The normal attribute stands for "nothing else set" and is not combined with other bits.
  return bits == 0 ? kFileAttributeNormal : bits;
}

Status SetFileAttributesW(const std::string& path, DWORD attributes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathErrno("SetFileAttributes", path, errno);
  DWORD bits = attributes & kKeptAttributes;
  int rc;
  // No flags is stored as no attribute at all; finding none to remove is success.
  if (bits == 0) {
    rc = ::removexattr(path.c_str(), kDosAttrib);
    if (rc != 0 && errno == ENODATA) rc = 0;
  } else {
    std::string value = fmt::format("0x{:x}", bits);
    rc = ::setxattr(path.c_str(), kDosAttrib, value.data(), value.size(), 0);
  }
  // errno still belongs to the attribute call above, so nothing that could change it may come in
  // between.
  if (rc != 0 && NoXattrSupport(errno)) {
    // Without attribute support a folder has nowhere to keep the flags, and the request is
    // accepted without effect.
    if (!S_ISREG(st.st_mode)) return Ok();
    mode_t mode = st.st_mode & 07777;
    // Setting read-only turns 0664 into 0444. Clearing it gives 0644: the owner's write bit
    // returns, the group's does not.
    mode = (bits & kFileAttributeReadonly) ? (mode & ~0222) : (mode | 0200);
    rc = ::chmod(path.c_str(), mode);
  }
  if (rc != 0) return PathErrno("SetFileAttributes", path, errno);
  return Ok();
}

Status SetFilePermissions(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), mode & 07777) != 0) return PathErrno("chmod", path, errno);
  return Ok();
}

namespace {

// Calls `visit` with each regular file below `folder` and its mode, links not followed, as
// long as it returns true; false once a visit said stop.
Result<bool> VisitRegularFiles(const std::string& folder,
                               const std::function<bool(const std::string&, mode_t)>& visit) {
  // The listing is complete before the first visit, so a visit may change the files it is given.
  // An error in a subfolder ends the whole walk.
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDirectory(folder));
  for (const DirEntry& entry : entries) {
    const std::string path = JoinPath(folder, entry.name);
    if (entry.isDirectory) {
      ASSIGN_OR_RETURN(bool more, VisitRegularFiles(path, visit));
      if (!more) return false;
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PathErrno("lstat", path, errno);
    if (S_ISREG(st.st_mode) && !visit(path, st.st_mode)) return false;
  }
  return true;
}

}  // namespace

// Runs in two passes. The first stops at the first file with an execute bit, and then nothing is
// changed, because the modes already tell programs apart. Otherwise the second pass adds execute
// bits throughout.
Status MakeAppliedFilesRunnable(const std::string& folder) {
  ASSIGN_OR_RETURN(bool noProgram, VisitRegularFiles(folder, [](const std::string&, mode_t mode) {
                     return (mode & 0111) == 0;
                   }));
  if (!noProgram) return Ok();
  Status failed = Ok();
  auto walked = VisitRegularFiles(folder, [&](const std::string& path, mode_t mode) {
    // Executable wherever readable: r-- becomes r-x.
    failed = SetFilePermissions(path, (mode & 07777) | ((mode & 0444) >> 2));
    return failed.has_value();
  });
  // A walk that broke off with an error is reported here. A failed chmod merely stops the walk,
  // and its error is in `failed`.
  if (!walked) return walked.error();
  return failed;
}

// ---- Information --------------------------------------------------------------------------

namespace {
FileInfo InfoFrom(const struct stat& st) {
  FileInfo info;
  info.isDirectory = S_ISDIR(st.st_mode);
  info.isSymlink = S_ISLNK(st.st_mode);
  info.size = st.st_size;
  info.mode = st.st_mode & 07777;
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  info.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}
}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathErrno("lstat", path, errno);
  return InfoFrom(st);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathErrno("stat", path, errno);
  FileInfo info = InfoFrom(st);
  struct stat lst;
  // The other fields describe the target, and stat does not report a link, so the name itself
  // needs a second look. A dangling link has already failed above.
  info.isSymlink = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return info;
}

// ---- Open files ---------------------------------------------------------------------------

Result<File> File::Open(const std::string& path, int flags, uint32_t perm) {
  int access = flags & (kOpenWriteOnly | kOpenReadWrite);
  // Truncation changes the file even when combined with read-only access, so it must pass the same
  // checks as a write.
  bool writes = access != kOpenReadOnly || (flags & kOpenTruncate);
  // Keeps the descriptor from being inherited by programs this process starts.
  int native = O_CLOEXEC;
  native |= access == kOpenReadWrite ? O_RDWR : access == kOpenWriteOnly ? O_WRONLY : O_RDONLY;
  if (flags & kOpenCreate) native |= O_CREAT;
  if (flags & kOpenExclusive) native |= O_EXCL;
  if (flags & kOpenTruncate) native |= O_TRUNC;
  if (flags & kOpenAppend) native |= O_APPEND;
  if (flags & kOpenNoLink) native |= O_NOFOLLOW;
  // A flagged file refuses writes and truncation, whoever asks.
  if (writes && IsFlagged(path)) {
    return PathFailure("open", path, kErrorAccessDenied);
  }
  if (writes) {
    struct stat st;
    // stat follows links, so a link to a running program is refused too. A name that does not
    // exist yet passes, leaving the open to create it.
    if (::stat(path.c_str(), &st) == 0 && IsRunningProgram(st)) {
      return PathFailure("open", path, kErrorAccessDenied);
    }
  }
  int fd = ::open(path.c_str(), native, perm);
  if (fd < 0) {
    // Both flags are needed for the create-new code; with one alone, EEXIST is reported as
    // "already exists".
    return PathErrno("open", path, errno, (flags & kOpenCreate) && (flags & kOpenExclusive));
  }
  File file;
  file.handle_ = fd;
  file.path_ = path;
  return file;
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // Without this both objects would close the same descriptor, and the second close could hit a
  // number reused by then.
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // On self-assignment the close below would destroy the very descriptor being kept.
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  // A close error is lost here; callers who need to see it must call Close first.
  if (handle_ >= 0) ::close(handle_);
}

bool File::IsOpen() const { return handle_ >= 0; }

Result<size_t> File::Read(std::span<uint8_t> buffer) {
  if (handle_ < 0) return PathFailure("read", path_, kErrorInvalidHandle);
  while (true) {
    ssize_t n = ::read(handle_, buffer.data(), buffer.size());
    // May be fewer bytes than asked for; zero means end of file, or an empty buffer.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PathErrno("read", path_, errno);
  }
}

Status File::Write(std::span<const uint8_t> data) {
  if (handle_ < 0) return PathFailure("write", path_, kErrorInvalidHandle);
  // write may take part of the data. If 4 of 10 bytes go out, the next turn offers the remaining
  // 6. After an error, the first `done` bytes have already been written.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(handle_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErrno("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status File::Write(std::string_view data) {
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Status File::Sync() {
  if (handle_ < 0) return PathFailure("sync", path_, kErrorInvalidHandle);
  if (::fsync(handle_) != 0) return PathErrno("sync", path_, errno);
  return Ok();
}

Result<int64_t> File::Size() {
  if (handle_ < 0) return PathFailure("stat", path_, kErrorInvalidHandle);
  struct stat st;
  if (::fstat(handle_, &st) != 0) return PathErrno("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Status File::Seek(int64_t offset) {
  if (handle_ < 0) return PathFailure("seek", path_, kErrorInvalidHandle);
  // Counts from the start of the file. A position past the end is allowed, a negative one is an
  // invalid parameter, and a file opened for appending still writes at its end.
  if (::lseek(handle_, offset, SEEK_SET) < 0) return PathErrno("seek", path_, errno);
  return Ok();
}

Status File::Close() {
  if (handle_ < 0) return PathFailure("close", path_, kErrorInvalidHandle);
  int rc = ::close(handle_);
  // Cleared even when close fails: Linux has released the number by then, and closing it again
  // could hit another thread's file.
  handle_ = -1;
  if (rc != 0) return PathErrno("close", path_, errno);
  return Ok();
}

// ---- Removal and renaming ---------------------------------------------------------------

Status DeleteFileW(const std::string& path) {
  struct stat st;
  // lstat makes this act on a link itself. The three checks below let a link pass, so it can go
  // even while its target is running or locked.
  if (::lstat(path.c_str(), &st) != 0) return PathErrno("remove", path, errno);
  if (S_ISDIR(st.st_mode)) return PathFailure("remove", path, kErrorAccessDenied);
  if (IsFlagged(path)) return PathFailure("remove", path, kErrorAccessDenied);
  if (IsRunningProgram(st)) return PathFailure("remove", path, kErrorAccessDenied);
  if (IsInUse(path)) return PathFailure("remove", path, kErrorSharingViolation);
  if (::unlink(path.c_str()) != 0) return PathErrno("remove", path, errno);
  return Ok();
}

Status RemoveDirectoryW(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathErrno("remove", path, errno);
  // A link is removed as a name, whatever it points to, and its target stays.
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return PathErrno("remove", path, errno);
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return PathFailure("remove", path, kErrorDirectory);
  if (::rmdir(path.c_str()) != 0) {
    // POSIX lets rmdir report a non-empty folder as EEXIST or ENOTEMPTY; the general table would
    // turn the first into "already exists".
    if (errno == EEXIST) return PathFailure("remove", path, kErrorDirNotEmpty);
    return PathErrno("remove", path, errno);
  }
  return Ok();
}

Status RemoveAll(const std::string& path) {
  // One look at the running programs for the whole tree, not one per file.
  posix::RunningImagesScope images;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there is the wanted result, so a repeated removal succeeds.
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return PathErrno("remove", path, errno);
  }
  // A link to a folder comes here as well, so the walk does not enter its target.
  if (!S_ISDIR(st.st_mode)) {
    Status s = DeleteFileW(path);
    // The file may vanish between the lstat and the deletion, which is again the wanted result.
    if (!s && s.error().OSCode() == kErrorFileNotFound) return Ok();
    return s;
  }
  // Like Go's RemoveAll: remove what can be removed, report the first failure.
  std::optional<Error> first;
  auto entries = ReadDirectory(path);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    Status s = RemoveAll(JoinPath(path, entry.name));
    if (!s && !first) first = s.error();
    // A tree cut half way (a forced end while a series goes) is what an uninstall run again
    // must cope with.
    if (s) CrashPoint("folder-entry-removed");
  }
  // Something is left inside, so rmdir could not succeed and its error would hide the real cause.
  if (first) return *first;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return PathErrno("remove", path, errno);
  return Ok();
}

Status MoveFileExW(const std::string& source, const std::string& target) {
  auto fail = [&](DWORD code) {
    return Error::LinkError("rename", source, target, posix::WinError(code));
  };
  struct stat st;
  // Looks at the source name itself, so a link can be moved even if it dangles.
  if (::lstat(source.c_str(), &st) != 0) {
    return fail(posix::WinCodeFromErrno(errno, source));
  }
  if (IsInUse(source)) return fail(kErrorSharingViolation);
  struct stat tst;
  if (::lstat(target.c_str(), &tst) == 0) {
    // Windows replaces files only: an existing folder is never replaced.
    if (S_ISDIR(tst.st_mode)) return fail(kErrorAccessDenied);
    if (IsFlagged(target)) return fail(kErrorAccessDenied);
    // A running program's file cannot be replaced; moving it away is allowed.
    if (IsRunningProgram(tst)) return fail(kErrorAccessDenied);
    if (IsInUse(target)) return fail(kErrorSharingViolation);
  }
  // An existing target is replaced in one step, with no moment when the name is missing. Across
  // file systems this fails with "not same device"; nothing is copied.
  if (::rename(source.c_str(), target.c_str()) != 0) {
    int err = errno;
    DWORD code = err == ENOENT ? kErrorPathNotFound  // the source exists: the target's folder is missing
                 : (err == ENOTEMPTY || err == EEXIST) ? kErrorAccessDenied
                                                       : posix::WinCodeFromErrno(err, target);
    return fail(code);
  }
  return Ok();
}

Status ForEachDirectoryEntry(const std::string& path,
                             const std::function<Status(const DirEntry&)>& onEntry) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return PathErrno("open", path, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  // readdir returns null both at the end and on an error, and errno alone tells them apart, so it
  // must be zero before the call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // Callers that descend into folders would otherwise loop on the folder itself or climb out of
    // it.
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    unsigned char type = e->d_type;
    // Some file systems do not fill in the type. If the lstat fails too, the entry is reported as
    // neither folder nor link.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(JoinPath(path, name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entry.isDirectory = type == DT_DIR;
    entry.isSymlink = type == DT_LNK;
    // The first error from the callback ends the listing and is returned as it is; the directory
    // is closed on that path too.
    RETURN_IF_ERROR(onEntry(entry));
    // The callback may have left an errno behind, which would look like a readdir failure at the
    // end.
    errno = 0;
  }
  if (errno != 0) return PathErrno("readdir", path, errno);
  return Ok();
}

// ---- Links ----------------------------------------------------------------------------------

Status CreateSymbolicLinkW(const std::string& link, const std::string& target) {
  // The target text is stored as given and need not exist. A failure is therefore translated
  // against the link's own path, whose parent folder may be the missing one.
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Error::LinkError("symlink", target, link,
                            posix::WinError(posix::WinCodeFromErrno(errno, link)));
  }
  return Ok();
}

Result<std::string> ReadLink(const std::string& link) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) {
    // EINVAL here means that the name exists but is not a link.
    if (errno == EINVAL) return PathFailure("readlink", link, kErrorNotAReparsePoint);
    return PathErrno("readlink", link, errno);
  }
  return std::string(buffer, static_cast<size_t>(n));
}

Result<std::string> GetFinalPathNameByHandleW(const std::string& path) {
  char buffer[PATH_MAX];
  // Gives an absolute path with links, "." and ".." resolved. The path must exist, and realpath
  // needs a buffer of PATH_MAX bytes.
  if (!::realpath(path.c_str(), buffer)) return PathErrno("open", path, errno);
  return std::string(buffer);
}

// ---- Locks ------------------------------------------------------------------------------------

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  // The lock goes with the descriptor, so a held lock stays held across the move.
  other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing also releases a lock this object held on its former file.
    if (handle_ >= 0) ::close(handle_);
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(handle_);
}

namespace {
Result<int> OpenLockFile(const std::string& path) {
  // A link planted at the lock's name must not make us create or lock another file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  // O_NOFOLLOW reports a link as ELOOP, given here as access denied instead of the general table's
  // code.
  if (fd < 0) return PathFailure("open", path, errno == ELOOP ? kErrorAccessDenied
                                                              : posix::WinCodeFromErrno(errno, path));
  return fd;
}
}  // namespace

Status FileLock::Lock() {
  // A descriptor left from an earlier call is reused; locking again through it succeeds at once
  // instead of waiting on itself.
  if (handle_ < 0) {
    ASSIGN_OR_RETURN(handle_, OpenLockFile(path_));
  }
  // The kernel does the waiting: the lock is granted the moment its holder lets go.
  while (::flock(handle_, LOCK_EX) != 0) {
    // A signal can interrupt the wait without granting the lock, so the loop asks again.
    if (errno != EINTR) return PathErrno("lock", path_, errno);
  }
  return Ok();
}

Status FileLock::TryLock() {
  if (handle_ < 0) {
    ASSIGN_OR_RETURN(handle_, OpenLockFile(path_));
  }
  if (::flock(handle_, LOCK_EX | LOCK_NB) != 0) {
    // Taken before the close, which may change errno and so hide that the lock was merely held by
    // another.
    int err = errno;
    ::close(handle_);
    // A failed try keeps no file open, so the next attempt opens the path afresh.
    handle_ = -1;
    return PathFailure("lock", path_, err == EWOULDBLOCK ? kErrorLockViolation
                                                         : posix::WinCodeFromErrno(err, path_));
  }
  return Ok();
}

Status FileLock::Unlock() {
  // Unlocking twice, or without having locked, is harmless and succeeds.
  if (handle_ < 0) return Ok();
  // Closing the descriptor releases the lock and leaves the file free to be removed.
  int rc = ::close(handle_);
  handle_ = -1;
  if (rc != 0) return PathErrno("unlock", path_, errno);
  return Ok();
}

}  // namespace tolvar::platform
