/*
 * Wraps the platform's file calls with the recoveries that Windows needs. Writes and moves run
 * once; if that fails, the target's flags are lifted or the target is deleted, the operation is
 * repeated through a callback, and the first error is reported if nothing helped. Removals treat a
 * missing path as success and wait a while for the name to disappear, because a later create or
 * rename could otherwise collide with it. Copies and moves between volumes are built from these
 * same pieces, and the link checks walk a path element by element below a given folder.
 */
#include "common/utils/files.h"

#include <functional>

#include <fmt/format.h>

#include "base/clock.h"

namespace tolvar::utils {

namespace p = platform;

namespace {

// Copies stream through one buffer of this size, so memory stays constant for any file.
constexpr size_t kCopyBufferSize = 1 << 20;

// Safe removal: first pause and last pause of the doubling wait for a name to go.
constexpr long long kRemovalFirstWaitMs = 50;
constexpr long long kRemovalLastWaitMs = 3200;

bool HasCode(const Error& error, std::initializer_list<p::DWORD> codes) {
  // An error without a system code matches none of the codes, so the recoveries leave it alone.
  auto code = error.OSCode();
  if (!code) return false;
  for (p::DWORD c : codes) {
    if (*code == c) return true;
  }
  return false;
}

void WaitUntilGone(const std::string& path) {
  // A check that itself fails counts as "still there", so the wait goes on rather than ending on a
  // guess.
  waitForRemoval([&] { return Exists(path).value_or(true); });
}

Status RemoveEntry(const std::string& path) {
  // Looks at the entry itself, so a link is removed and not what it points to. A missing path
  // comes back as an error, which SafeRemoveFile turns into success.
  auto info = p::Lstat(path);
  if (!info) return info.error();
  if (info->isDirectory && !info->isSymlink) return p::RemoveDirectoryW(path);
  Status removed = p::DeleteFileW(path);
  if (!removed && info->isSymlink) {
    // A directory link is removed as a folder.
    if (p::RemoveDirectoryW(path)) return Ok();
  }
  // When both ways of removing a link fail, the error of the first one is reported.
  return removed;
}

Status SafeRemoveFile(const std::string& path) {
  Status removed = RemoveEntry(path);
  // The name may still exist when this returns success, as the wait below gives up without an
  // error.
  if (!removed && !IsNotExistError(removed.error())) return removed;
  WaitUntilGone(path);
  return Ok();
}

// Overwrite recovery: a target that may not be overwritten is deleted and the operation run
// again. A flagged target is left to the flagged-file recovery, which keeps its hidden flag.
bool tryHandleUnauthorizedOverwriteError(const Error& error, const std::string& path,
                                         const std::function<Status()>& repeat) {
  if (!HasCode(error, {p::kErrorAccessDenied, p::kErrorInvalidFunction, p::kErrorNotSupported,
                       p::kErrorAlreadyExists})) {
    return false;
  }
  auto exists = Exists(path);
  if (!exists) return false;
  // A target that does not exist needs no deletion; the operation is just run once more.
  if (*exists) {
    auto attributes = p::GetFileAttributesW(path);
    if (attributes &&
        (*attributes & (p::kFileAttributeReadonly | p::kFileAttributeHidden)) != 0) {
      return false;
    }
    if (!RemoveFile(path)) return false;
  }
  // The error of the repeated run is dropped here; the caller reports the one that started the
  // recovery.
  return static_cast<bool>(repeat());
}

// Flagged-file recovery: lift the hidden and read-only flags, run the operation again, put the
// hidden flag back (the read-only flag stays off).
bool tryHandleUnauthorizedOperationToFlaggedFileError(const Error& error, const std::string& path,
                                                      const std::function<Status()>& repeat) {
  if (!IsOSErrorCode(error, p::kErrorAccessDenied)) return false;
  // Both flags are read before either is changed, since the hidden one has to be known again after
  // the repeat.
  auto hidden = hasFileAttribute(path, p::kFileAttributeHidden);
  if (!hidden) return false;
  auto readOnly = hasFileAttribute(path, p::kFileAttributeReadonly);
  if (!readOnly) return false;
  // With neither flag set, the flags cannot be the cause of the refusal, so a repeat would gain
  // nothing.
  if (!*hidden && !*readOnly) return false;
  if (*hidden && !removeFileAttribute(path, p::kFileAttributeHidden)) return false;
  if (*readOnly && !removeFileAttribute(path, p::kFileAttributeReadonly)) return false;
  if (!repeat()) return false;
  if (*hidden) {
    // After a move, the path names the file that was moved in, so it takes over the hidden flag of
    // the one it replaced.
    Status flagged = setFileAttribute(path, p::kFileAttributeHidden);
    // A repeated removal leaves no file to flag: that is the success it was asked for.
    if (!flagged && !IsNotExistError(flagged.error())) return false;
  }
  return true;
}

// Write recovery for CreateOpenFile, Write and Move (on the target path).
Status tryHandleFileWriteError(const Error& error, const std::string& path,
                               const std::function<Status()>& repeat) {
  // The order matters: a hidden target refused with "access denied" is declined by the first
  // recovery and handled by the second, whereas a plain one is deleted and written anew by the
  // first.
  if (tryHandleUnauthorizedOverwriteError(error, path, repeat)) return Ok();
  if (tryHandleUnauthorizedOperationToFlaggedFileError(error, path, repeat)) return Ok();
  return error;
}

Status WriteWhole(const std::string& path, std::span<const uint8_t> data) {
  // Truncating on open makes this repeatable: a second run starts from an empty file whatever the
  // first one wrote.
  auto file = p::File::Open(path, p::kOpenWriteOnly | p::kOpenCreate | p::kOpenTruncate, kWritePerm);
  if (!file) return file.error();
  Status written = file->Write(data);
  // Closed even after a failed write, but the write's error is the one reported, being the earlier
  // cause.
  Status closed = file->Close();
  if (!written) return written;
  return closed;
}

}  // namespace

// The system may only mark a name for deletion while another program holds it; wait a little
// for it to go, then give up silently: the caller cannot do better than the system.
void waitForRemoval(const std::function<bool()>& stillThere) {
  // Pauses of 50, 100, 200, 400, 800, 1600 and 3200 ms: at most seven checks and about 6.35
  // seconds of sleep. A name that is already gone costs no pause.
  for (long long wait = kRemovalFirstWaitMs; wait <= kRemovalLastWaitMs; wait *= 2) {
    if (!stillThere()) return;
    SleepForMs(wait);
  }
}

bool IsNotExistError(const Error& error) {
  // An unreachable network path counts as missing too, so Exists answers false for a file on a
  // share that cannot be found.
  return HasCode(error, {p::kErrorFileNotFound, p::kErrorPathNotFound, p::kErrorBadNetpath});
}

bool IsExistError(const Error& error) {
  return HasCode(error, {p::kErrorFileExists, p::kErrorDirNotEmpty, p::kErrorAlreadyExists});
}

// Has three outcomes: there, not there, or unknown with an error. Callers must test the result
// before reading the bool in it.
Result<bool> Exists(const std::string& path) {
  auto info = p::Stat(path);
  if (info) return true;
  if (IsNotExistError(info.error())) return false;
  // Anything else might still be there: say so, with the reason.
  return info.error();
}

Result<bool> IsFolder(const std::string& path) {
  auto info = p::Stat(path);
  // A missing path is an error here, unlike in IsFolderEmpty, where a missing folder counts as
  // empty.
  if (!info) return info.error();
  return info->isDirectory;
}

Result<bool> IsFolderEmpty(const std::string& path) {
  auto entries = p::ReadDirectory(path);
  if (!entries) {
    if (IsNotExistError(entries.error())) return true;
    return entries.error();
  }
  return entries->empty();
}

Result<int64_t> GetFileSize(const std::string& path) {
  auto info = p::Stat(path);
  if (!info) return info.error();
  return info->size;
}

Result<p::File> Open(const std::string& path) { return p::File::Open(path, p::kOpenReadOnly); }

Result<std::vector<uint8_t>> Read(const std::string& path) {
  auto file = Open(path);
  if (!file) return file.error();
  std::vector<uint8_t> content;
  // The size merely saves reallocations. The loop reads until the end, so a file that grows
  // meanwhile, or whose size cannot be read, is still read in full.
  if (auto size = file->Size(); size && *size > 0) content.reserve(static_cast<size_t>(*size));
  uint8_t buffer[64 * 1024];
  for (;;) {
    auto n = file->Read(buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    content.insert(content.end(), buffer, buffer + *n);
  }
  return content;
}

Result<p::File> CreateOpenFile(const std::string& path) {
  constexpr int kFlags = p::kOpenReadWrite | p::kOpenCreate | p::kOpenTruncate;
  auto file = p::File::Open(path, kFlags, kCreateOpenPerm);
  if (file) return file;
  // The recovery passes on just a status, so the reopened file is handed out through this
  // variable. Success means that the last repeat succeeded, hence it then holds an open file.
  Result<p::File> again = file.error();
  Status handled = tryHandleFileWriteError(file.error(), path, [&]() -> Status {
    again = p::File::Open(path, kFlags, kCreateOpenPerm);
    if (!again) return again.error();
    return Ok();
  });
  if (!handled) return handled.error();
  return again;
}

Status Write(const std::string& path, std::span<const uint8_t> data) {
  // Missing parent folders are created first; Append and CreateOpenFile do not do this and fail
  // without them.
  RETURN_IF_ERROR(p::CreateDirectories(p::DirName(path), kFolderPerm));
  Status written = WriteWhole(path, data);
  if (written) return written;
  return tryHandleFileWriteError(written.error(), path, [&] { return WriteWhole(path, data); });
}

Status Write(const std::string& path, std::string_view data) {
  return Write(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                              data.size()));
}

Status Append(const std::string& path, std::string_view text) {
  auto file = p::File::Open(path, p::kOpenReadWrite | p::kOpenCreate | p::kOpenAppend, kWritePerm);
  if (!file) return file.error();
  Status done = file->Write(text);
  // Synced before closing, so that the appended text is passed on to the disk; skipped when the
  // write failed.
  if (done) done = file->Sync();
  Status closed = file->Close();
  if (!done) return done;
  return closed;
}

Status RemoveFile(const std::string& path) {
  Status removed = SafeRemoveFile(path);
  if (removed) return removed;
  // Tried after the plain removal, so the flags of a file that can be deleted as it is are never
  // touched.
  if (tryHandleUnauthorizedOperationToFlaggedFileError(removed.error(), path,
                                                       [&] { return SafeRemoveFile(path); })) {
    return Ok();
  }
  return removed;
}

namespace {

// Clears the read-only and hidden flags of every file below `folder` (links are not followed);
// whether any was cleared.
bool unflagTree(const std::string& folder) {
  auto entries = p::ReadDirectory(folder);
  if (!entries) return false;
  bool cleared = false;
  for (const p::DirEntry& entry : *entries) {
    const std::string path = p::JoinPath(folder, entry.name);
    // Tested before the folder case, because a link to a folder could lead out of the tree.
    if (entry.isSymlink) continue;
    if (entry.isDirectory) {
      // The call stands on the left of the "or" on purpose: the other way round, one cleared flag
      // would stop the descent into later folders.
      cleared = unflagTree(path) || cleared;
      continue;
    }
    auto attributes = p::GetFileAttributesW(path);
    constexpr p::DWORD kFlags = p::kFileAttributeReadonly | p::kFileAttributeHidden;
    if (!attributes || (*attributes & kFlags) == 0) continue;
    cleared = p::SetFileAttributesW(path, *attributes & ~kFlags).has_value() || cleared;
  }
  return cleared;
}

}  // namespace

Status RemoveFolder(const std::string& path) {
  Status removed = p::RemoveAll(path);
  // The second attempt is made only if some flag was really cleared; otherwise it would fail for
  // the same reason.
  if (!removed && IsOSErrorCode(removed.error(), p::kErrorAccessDenied) && unflagTree(path)) {
    // Flagged files refuse removal: their flags go with them, as a single file's do.
    removed = p::RemoveAll(path);
  }
  if (!removed && !IsNotExistError(removed.error())) return removed;
  WaitUntilGone(path);
  return Ok();
}

Status Move(const std::string& source, const std::string& target) {
  Status renamed = p::MoveFileExW(source, target);
  if (renamed) return renamed;
  if (IsOSErrorCode(renamed.error(), p::kErrorNotSameDevice)) {
    // Another volume: copy next to the target, rename into place, then drop the source.
    const std::string staged = target + "~";
    ASSIGN_OR_RETURN(bool folder, IsFolder(source));
    RETURN_IF_ERROR(folder ? CopyFolder(source, staged) : CopyFile(source, staged));
    RETURN_IF_ERROR(Move(staged, target));
    // The source goes last, when the target is complete. If its removal fails, that error is
    // returned although the target is in place.
    return folder ? RemoveFolder(source) : RemoveFile(source);
  }
  return tryHandleFileWriteError(renamed.error(), target,
                                 [&] { return p::MoveFileExW(source, target); });
}

Status CopyFile(const std::string& source, const std::string& target) {
  auto in = Open(source);
  if (!in) return in.error();
  // Opened after the source, because this truncates the target: a source that cannot be read must
  // not cost the old contents.
  auto out = CreateOpenFile(target);
  if (!out) return out.error();

  // The lambda collects the first failure, so that both files are closed below whichever step
  // fails.
  Status result = [&]() -> Status {
    std::vector<uint8_t> buffer(kCopyBufferSize);
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, in->Read(buffer));
      if (n == 0) break;
      RETURN_IF_ERROR(out->Write(std::span<const uint8_t>(buffer.data(), n)));
    }
    RETURN_IF_ERROR(out->Sync());
    ASSIGN_OR_RETURN(p::FileInfo info, p::Stat(source));
    return p::SetFilePermissions(target, info.mode);
  }();
  (void)in->Close();
  // A target that fails to close may not hold the bytes: that failure wins.
  if (Status closed = out->Close(); !closed) return closed;
  return result;
}

Status CopyFolder(const std::string& sourcePath, const std::string& targetPath) {
  const std::string source = p::CleanPath(sourcePath);
  const std::string target = p::CleanPath(targetPath);
  ASSIGN_OR_RETURN(p::FileInfo info, p::Stat(source));
  if (!info.isDirectory) return Error("source is not a directory");
  // Folders are not merged: even an empty target is refused. The recursive calls pass this test
  // because their parent folder has just been created.
  if (auto existing = p::Stat(target); existing) {
    return Error("destination already exists");
  } else if (!IsNotExistError(existing.error())) {
    return existing.error();
  }
  RETURN_IF_ERROR(p::CreateDirectories(target, info.mode));
  ASSIGN_OR_RETURN(std::vector<p::DirEntry> entries, p::ReadDirectory(source));
  for (const p::DirEntry& entry : entries) {
    const std::string from = p::JoinPath(source, entry.name);
    const std::string to = p::JoinPath(target, entry.name);
    // Links are left out of the copy, so nothing from outside the source folder is pulled in.
    if (entry.isSymlink) continue;
    RETURN_IF_ERROR(entry.isDirectory ? CopyFolder(from, to) : CopyFile(from, to));
  }
  return Ok();
}

Result<std::vector<std::string>> listFolder(std::string_view prefix, const std::string& folder) {
  std::vector<std::string> out;
  auto entries = p::ReadDirectory(folder);
  if (!entries) {
    if (IsNotExistError(entries.error())) return out;
    return entries.error();
  }
  for (const p::DirEntry& entry : *entries) {
    std::string full = p::JoinPath(folder, entry.name);
    // With prefix "C:\app\" and folder "C:\app", a folder "bin" holding "a.dll" gives "bin", then
    // "bin\a.dll": a folder comes before its contents. A path that does not start with the prefix
    // is kept whole.
    out.push_back(full.starts_with(prefix) ? full.substr(prefix.size()) : full);
    if (entry.isDirectory) {
      ASSIGN_OR_RETURN(std::vector<std::string> inner, listFolder(prefix, full));
      out.insert(out.end(), std::make_move_iterator(inner.begin()),
                 std::make_move_iterator(inner.end()));
    }
  }
  return out;
}

namespace {

// The first element of `path` below `folder` that is a symbolic link; empty when none is.
Result<std::string> firstLinkBelow(const std::string& folder, const std::string& path) {
  const std::string base = p::CleanPath(folder);
  const std::string target = p::CleanPath(path);
  if (target == base) return std::string();
  // The separator at the end keeps "C:\app2" from passing as inside "C:\app". A drive root already
  // ends in one.
  const std::string prefix = base.back() == p::kPathSeparator ? base : base + p::kPathSeparator;
  if (!target.starts_with(prefix)) return Errorf("{} is not inside {}", target, base);
  std::string current = base;
  std::string_view rest = std::string_view(target).substr(prefix.size());
  while (!rest.empty()) {
    const size_t separator = rest.find(p::kPathSeparator);
    // For "C:\app\bin\x.dll" below "C:\app" this checks "C:\app\bin", then the file itself. The
    // base folder is not checked and may be a link.
    current = p::JoinPath(current, rest.substr(0, separator));
    rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
    auto info = p::Lstat(current);
    if (!info) {
      // Nothing can exist below a missing element, so no further link can follow; the same goes
      // for a plain file.
      if (IsNotExistError(info.error())) return std::string();
      return info.error();
    }
    if (info->isSymlink) return current;
    if (!info->isDirectory) return std::string();
  }
  return std::string();
}

}  // namespace

Status CheckNoLinkBelow(const std::string& folder, const std::string& path) {
  // A path outside the folder is refused here as well, with the error of the search.
  ASSIGN_OR_RETURN(std::string link, firstLinkBelow(folder, path));
  if (link.empty()) return Ok();
  const std::string target = p::ReadLink(link).value_or("?");
  return Errorf("{} goes through the link {} (to {}), which leads out of {}", path, link, target,
                folder);
}

Status RemoveLinksBelow(const std::string& folder, const std::string& path, const Logger& logger) {
  ASSIGN_OR_RETURN(std::string link, firstLinkBelow(folder, path));
  if (link.empty()) return Ok();
  logger.Log("removing the link {} (to {}): a folder or file of the suite belongs there", link,
             p::ReadLink(link).value_or("?"));
  // Nothing lies below a removed link any more: the rest of the path does not exist.
  return p::DeleteFileW(link);
}

Result<std::string> GetCurrentProcessPath() { return p::GetModuleFileNameW(); }

std::string ResolvedPath(const std::string& path) {
  if (!p::IsAbsolutePath(path)) return path;
  std::string existing = path;
  while (existing.size() > 1 && existing.back() == p::kPathSeparator) existing.pop_back();
  // Collects the names that were cut off while climbing to a folder that can be resolved. If
  // "C:\link" leads to "D:\real", then "C:\link\new\f.txt", whose last two parts do not exist,
  // becomes "D:\real\new\f.txt".
  std::string rest;
  for (;;) {
    if (auto resolved = p::GetFinalPathNameByHandleW(existing)) {
      return rest.empty() ? *resolved : p::JoinPath(*resolved, rest);
    }
    std::string parent = p::DirName(existing);
    // At the root there is nothing left to climb to, so the path is returned as it came in.
    if (parent.empty() || parent == existing) return path;
    const std::string name = p::BaseName(existing);
    rest = rest.empty() ? name : p::JoinPath(name, rest);
    existing = std::move(parent);
  }
}

p::FileLock CreateLockFile(std::string_view name) {
  // The same name gives the same file, so processes that share a temporary folder meet at one
  // lock.
  return p::FileLock(p::JoinPath(p::GetTempPathW(), fmt::format("{}.lock", name)));
}

Result<bool> IsNetworkOrAmovibleDrivePath(const std::string& path) {
  // A path of the form "\\server\share" is a network path by its spelling, so no drive has to be
  // asked.
  if (path.starts_with("\\\\")) return true;
  if (!p::IsAbsolutePath(path)) {
    return Errorf("cannot check is path {} is network or amovible drive because it is not absolute",
                  path);
  }
  ASSIGN_OR_RETURN(std::string volume, p::GetVolumePathNameW(path));
  // GetDriveTypeW expects the root with its trailing backslash.
  if (volume.empty() || volume.back() != p::kPathSeparator) volume.push_back(p::kPathSeparator);
  ASSIGN_OR_RETURN(p::DriveType type, p::GetDriveTypeW(volume));
  // Whatever is not a fixed drive counts, including a type the system cannot determine.
  return type != p::kDriveFixed;
}

uint64_t GetFreeDiskSpace(const std::string& path) {
  // Zero also stands for a failed query, so callers cannot tell it from a full disk.
  return p::GetDiskFreeSpaceExW(path).value_or(0);
}

bool IsOSErrorCode(const Error& error, p::DWORD code) {
  auto found = error.OSCode();
  return found && *found == code;
}

Error PrettifyOSError(const Error& error) {
  const Error& inner = error.Innermost();
  auto code = inner.OSCode();
  if (!code) return error;
  // Keeps the code, so checks by code still work, but drops the outer messages: code 5 with
  // "Access is denied." becomes "Access is denied. (5)".
  return Error::OS(*code, fmt::format("{} ({})", inner.message(), *code));
}

Result<bool> hasFileAttribute(const std::string& path, p::DWORD attribute) {
  ASSIGN_OR_RETURN(p::DWORD attributes, p::GetFileAttributesW(path));
  // With several bits in the mask, one that is set is enough for true.
  return (attributes & attribute) != 0;
}

Status setFileAttribute(const std::string& path, p::DWORD attribute) {
  ASSIGN_OR_RETURN(p::DWORD attributes, p::GetFileAttributesW(path));
  // The current attributes are read first because the call replaces the whole set; writing the new
  // bit alone would clear the others.
  return p::SetFileAttributesW(path, attributes | attribute);
}

Status removeFileAttribute(const std::string& path, p::DWORD attribute) {
  ASSIGN_OR_RETURN(p::DWORD attributes, p::GetFileAttributesW(path));
  // Other bits survive: removing hidden (2) from read-only plus hidden (3) leaves read-only (1).
  return p::SetFileAttributesW(path, attributes & ~attribute);
}

}  // namespace tolvar::utils
