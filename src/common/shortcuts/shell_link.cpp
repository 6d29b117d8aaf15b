/*
 * Makes, replaces and removes shortcut files, and finds those in a folder whose target lies at or
 * below a given path. A search lists the folder, either alone or with its sub-folders through
 * Walk, and hands each entry to matchShortcut, which reads the link and lets TargetLiesIn decide.
 * Search problems go to the log at most and the search returns what it found, whereas creating,
 * updating and removing return their errors. No state is kept between calls.
 */
#include "common/shortcuts/shell_link.h"

#include <algorithm>

#include "base/format.h"
#include "common/utils/cancellation.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/text.h"
#include "platform/shell_link.h"

namespace tolvar::shortcuts {

namespace {

// Accents removed and lower-cased, so that a target is found whatever its spelling.
std::string Comparable(std::string_view text) {
  std::string normalized = utils::Normalize(text);
  std::transform(normalized.begin(), normalized.end(), normalized.begin(), [](unsigned char c) {
    // Only ASCII letters are lowered here, byte by byte, so the bytes of a multi-byte character
    // stay as they are whatever the locale.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return normalized;
}

// The extension of the last element: from its last "." on; empty without one.
std::string Extension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    // Stopping at the separator keeps a dot in a folder name from counting: "my.dir\file" has no
    // extension.
    if (path[i] == platform::kPathSeparator) break;
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return {};
}

bool IsAccessDenied(const Error& error) {
  return utils::IsOSErrorCode(error, platform::kErrorAccessDenied);
}

// What is known of an entry the walk could not read, as the log shows it: its name, size
// and mode ("drwxr-xr-x", "L" for a link), or "<nil>" when the entry itself cannot be
// examined.
std::string describeEntry(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info) return "<nil>";
  std::string mode(1, info->isSymlink ? 'L' : info->isDirectory ? 'd' : '-');
  for (int bit = 8; bit >= 0; --bit) {
    // The nine permission bits are read from the highest down, and (8 - bit) % 3 picks the letter:
    // bit 8 gives r, bit 7 w, bit 6 x, then r again. Mode 0755 becomes "rwxr-xr-x".
    mode += (info->mode >> bit) & 1 ? "rwx"[(8 - bit) % 3] : '-';
  }
  return fmt::format("&{{{} {} {}}}", platform::BaseName(path), info->size, mode);
}

// Walks one folder and, on their own, its sub-folders: an unreadable sub-folder is logged
// and the walk goes on. Returns the error of listing `folder` itself.
Status Walk(const std::string& folder, const std::string& target, const Logger& logger,
            std::vector<ShortcutData>& found) {
  auto entries = platform::ReadDirectory(folder);
  if (!entries) {
    // A folder that does not exist is not worth a log line, but its error is still returned.
    if (!utils::IsNotExistError(entries.error())) {
      logger.Log("Path : {}, Error : {}, File : {} \n", Quote(folder), entries.error(),
                 describeEntry(folder));
    }
    return entries.error();
  }
  for (const auto& entry : *entries) {
    auto [matches, data] = matchShortcut(entry, folder, target, logger);
    if (matches) found.push_back(std::move(data));
    // The result is dropped on purpose: the inner call has logged its own failure, and the
    // remaining entries must still be visited.
    if (entry.isDirectory) (void)Walk(platform::JoinPath(folder, entry.name), target, logger, found);
  }
  return Ok();
}

}  // namespace

// A folder is its own working directory, a file gets the folder it lies in. The target must exist,
// as its kind is read from the disk.
Result<std::string> defaultShortcutWorkingDir(const std::string& target) {
  ASSIGN_OR_RETURN(auto info, platform::Stat(target));
  if (info.isDirectory) return target;
  return platform::DirName(target);
}

Status CreateShortcut(const std::string& target, const std::string& shortcutPath,
                      const std::string& description, const ShortcutData& data,
                      const Logger& logger) {
  logger.Log("Creating shortcut {} pointing to {}", shortcutPath, target);
  ASSIGN_OR_RETURN(auto shortcut, platform::CreateShortcut(shortcutPath));
  shortcut.TargetPath = target;
  // A description in `data` wins over the general one, so a shortcut that is made anew can keep
  // its own text.
  shortcut.Description = data.Description.empty() ? description : data.Description;
  if (data.WorkingDir.empty()) {
    // This can fail when the target is missing, and it does so before Save is reached. A working
    // directory given in `data` is used without looking at the target.
    ASSIGN_OR_RETURN(shortcut.WorkingDirectory, defaultShortcutWorkingDir(target));
  } else {
    shortcut.WorkingDirectory = data.WorkingDir;
  }
  // A shortcut that could not be written is not there: say so rather than report it made.
  return shortcut.Save();
}

Status RemoveShortcut(const std::string& shortcutPath, const Logger& logger) {
  logger.Log("Deleting shortcut {}", shortcutPath);
  return utils::RemoveFileRetryWithError(CancellationToken(), shortcutPath);
}

Status UpdateShortcut(const std::string& target, const std::string& shortcutPath,
                      const std::string& description, const ShortcutData& data,
                      const Logger& logger) {
  // Removal comes first because platform::CreateShortcut on an existing path brings back the
  // stored fields, as resolveShortcutUnsafe relies on; settings that CreateShortcut does not
  // assign would otherwise carry over.
  if (auto removed = RemoveShortcut(shortcutPath, logger); !removed) {
    return Wrapf(removed.error(), "could not update shortcut {} (remove): {}", shortcutPath,
                 removed.error());
  }
  if (auto created = CreateShortcut(target, shortcutPath, description, data, logger); !created) {
    return Wrapf(created.error(), "could not update shortcut {} (create): {}", shortcutPath,
                 created.error());
  }
  return Ok();
}

// Opens the link through the same call that creates one, but never calls Save, so nothing is
// written back.
Result<ShortcutData> resolveShortcutUnsafe(const std::string& shortcutPath) {
  ASSIGN_OR_RETURN(auto shortcut, platform::CreateShortcut(shortcutPath));
  ShortcutData data;
  data.Path = shortcutPath;
  data.Target = shortcut.TargetPath;
  data.Description = shortcut.Description;
  data.WorkingDir = shortcut.WorkingDirectory;
  return data;
}

// A plain prefix is not enough: "C:\App" must match "C:\App\x.exe" and "C:\App" itself, but not
// "C:\Application\x.exe". So the prefix has to end at a separator, either its own last character
// or the next one in the target. An empty folder matches nothing.
bool TargetLiesIn(std::string_view shortcutTarget, std::string_view folder) {
  const std::string target = Comparable(shortcutTarget);
  const std::string place = Comparable(folder);
  if (place.empty() || !target.starts_with(place)) return false;
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  return target.size() == place.size() || separator(place.back()) ||
         separator(target[place.size()]);
}

std::pair<bool, ShortcutData> matchShortcut(const platform::DirEntry& entry,
                                            const std::string& folder, const std::string& target,
                                            const Logger& logger) {
  const std::string path = platform::JoinPath(folder, entry.name);
  if (Extension(path) != ".lnk") return {false, {}};
  ShortcutData data;
  auto resolved = resolveShortcutUnsafe(path);
  if (resolved) {
    data = *resolved;
  } else if (!utils::IsNotExistError(resolved.error()) && !IsAccessDenied(resolved.error())) {
    logger.Log("could not retrieve shortcut data for {}: {}", path, resolved.error());
  }
  // After a failed read data.Target is still empty, and an empty target lies in no folder, so
  // unreadable links drop out here.
  if (!TargetLiesIn(data.Target, target)) return {false, {}};
  data.Path = path;
  return {true, data};
}

// Returns no error: an empty list can mean no match, a missing folder or an unreadable one, and
// only the log tells the last case apart.
std::vector<ShortcutData> GetShortcutsPointingToTarget(const std::string& folder,
                                                       const std::string& target, bool recursive,
                                                       const Logger& logger) {
  std::vector<ShortcutData> found;
  if (recursive) {
    // The top folder unreadable ends the whole walk.
    if (Status walked = Walk(folder, target, logger, found);
        !walked && !utils::IsNotExistError(walked.error())) {
      logger.Log("Error walking folder {} recursively : {} \n", Quote(folder), walked.error());
    }
    return found;
  }
  auto entries = platform::ReadDirectory(folder);
  if (!entries) {
    if (!utils::IsNotExistError(entries.error())) {
      logger.Log("Error reading folder {} : {} \n", Quote(folder), entries.error());
    }
    return found;
  }
  for (const auto& entry : *entries) {
    auto [matches, data] = matchShortcut(entry, folder, target, logger);
    if (matches) found.push_back(std::move(data));
  }
  return found;
}

}  // namespace tolvar::shortcuts
