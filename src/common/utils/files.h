// The engine's file layer on the platform's files: basic operations that recover from the two
// common refusals (a target that may not be overwritten, a target flagged read-only or
// hidden), safe removal that waits until a name is really gone, moves across volumes, the
// installation lock file, machine queries and error-code tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/utils/logger.h"
#include "platform/files.h"
#include "platform/win_types.h"

namespace tolvar::utils {

// Permission bits of what this layer creates.
inline constexpr uint32_t kWritePerm = 0644;       // files made by Write
inline constexpr uint32_t kCreateOpenPerm = 0666;  // files made by CreateOpenFile
inline constexpr uint32_t kFolderPerm = 0777;

// True when it exists; false when it does not. Any other failure comes back as the error, and
// callers that must decide treat it as "may exist".
Result<bool> Exists(const std::string& path);
Result<bool> IsFolder(const std::string& path);
// True for a missing folder or one without entries.
Result<bool> IsFolderEmpty(const std::string& path);
Result<int64_t> GetFileSize(const std::string& path);

// Opened for reading.
Result<platform::File> Open(const std::string& path);
// The whole content.
Result<std::vector<uint8_t>> Read(const std::string& path);
// Opened for reading and writing, created if missing, truncated; with write recovery.
Result<platform::File> CreateOpenFile(const std::string& path);
// Creates the parent folders and writes the whole file; with write recovery.
Status Write(const std::string& path, std::span<const uint8_t> data);
Status Write(const std::string& path, std::string_view data);
// Appends, flushes to stable storage and closes (the file is created if missing).
Status Append(const std::string& path, std::string_view text);

// Safe removal: a missing path is not an error; a name that stays after the removal (held by
// another program) is waited for about 6.4 seconds, then left silently. Read-only or hidden
// files are unflagged and removed.
Status RemoveFile(const std::string& path);
// Safe removal of the folder and everything in it; read-only or hidden files in it are
// unflagged and removed.
Status RemoveFolder(const std::string& path);

// Rename replacing an existing target; across volumes through a copy named target + "~".
Status Move(const std::string& source, const std::string& target);
// Byte copy with a fixed buffer, flushed; the target takes the source's permission bits.
Status CopyFile(const std::string& source, const std::string& target);
// Recursive copy into a target that must not exist; symbolic links are skipped.
Status CopyFolder(const std::string& source, const std::string& target);
// Links on the way to a path. `path` must lie lexically inside `folder`; its elements below
// `folder` (the last one included) are looked at in order, up to the first that does not exist.
//
// Fails when one of them is a symbolic link: the path would lead elsewhere than it says.
Status CheckNoLinkBelow(const std::string& folder, const std::string& path);
// Removes, as a link, a symbolic link found on the way (logged): where the suite expects a
// folder or file of its own, a link is never entered nor written through.
Status RemoveLinksBelow(const std::string& folder, const std::string& path, const Logger& logger);

// Every file and folder below `folder`, depth first, each folder before its content, with
// `prefix` removed from the start of each path.
Result<std::vector<std::string>> listFolder(std::string_view prefix, const std::string& folder);

// The running executable's path, links resolved.
Result<std::string> GetCurrentProcessPath();
// `path` in the form in which running programs' paths come (every link resolved), so that a
// folder and a program's path compare as texts: the existing part is resolved, the rest
// follows as it is; a path of which nothing can be resolved stays as it is.
std::string ResolvedPath(const std::string& path);
// A lock object on "<temp>/<name>.lock"; the caller takes and releases the lock.
platform::FileLock CreateLockFile(std::string_view name);

// Whether the path lies on anything but a fixed local disk.
Result<bool> IsNetworkOrAmovibleDrivePath(const std::string& path);
// Bytes available to the caller on the volume of `path`; 0 when the query fails.
uint64_t GetFreeDiskSpace(const std::string& path);

// Whether the innermost cause (below path and link errors) is the operating-system code.
bool IsOSErrorCode(const Error& error, platform::DWORD code);
// "<system message> (<code>)" for an operating-system cause; other errors unchanged.
Error PrettifyOSError(const Error& error);

// The failure means the path does not exist (2, 3, 53) or already exists (80, 145, 183).
bool IsNotExistError(const Error& error);
bool IsExistError(const Error& error);

// The wait of the safe removal: while `stillThere()`, pause 50 ms, doubling up to 3200 ms
// (about 6.4 s in all), then give up.
void waitForRemoval(const std::function<bool()>& stillThere);

Result<bool> hasFileAttribute(const std::string& path, platform::DWORD attribute);
Status setFileAttribute(const std::string& path, platform::DWORD attribute);
Status removeFileAttribute(const std::string& path, platform::DWORD attribute);

}  // namespace tolvar::utils
