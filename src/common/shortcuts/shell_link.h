// Shell links (".lnk" files): create, read, delete, and find those that point into a folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "common/utils/logger.h"
#include "platform/files.h"

namespace tolvar::shortcuts {

// One shortcut. `Arguments` travels in the record only; it is never written to or read from
// a file.
struct ShortcutData {
  std::string Path;
  std::string Target;
  std::string Arguments;
  std::string WorkingDir;
  std::string Description;

  bool operator==(const ShortcutData&) const = default;
};

// Writes the shortcut. The description is `data.Description`, else `description`; the
// working folder `data.WorkingDir`, else defaultShortcutWorkingDir(target), whose failure
// is returned.
Status CreateShortcut(const std::string& target, const std::string& shortcutPath,
                      const std::string& description, const ShortcutData& data,
                      const Logger& logger);
// Deletes the file with the retrying removal.
Status RemoveShortcut(const std::string& shortcutPath, const Logger& logger);
// Remove, then create.
Status UpdateShortcut(const std::string& target, const std::string& shortcutPath,
                      const std::string& description, const ShortcutData& data,
                      const Logger& logger);
// Target, description and working folder of the file; `Path` is `shortcutPath`.
Result<ShortcutData> resolveShortcutUnsafe(const std::string& shortcutPath);

// Whether a shortcut's target is `folder` or lies below it, both compared without accents and
// in lower case (either separator ends a folder's name).
bool TargetLiesIn(std::string_view shortcutTarget, std::string_view folder);

// The shortcuts of `folder` (and its sub-folders when `recursive`) whose target lies in
// `target` (TargetLiesIn); listing order. Unreadable folders are logged and skipped.
std::vector<ShortcutData> GetShortcutsPointingToTarget(const std::string& folder,
                                                       const std::string& target, bool recursive,
                                                       const Logger& logger);
// Whether the entry of `folder` is a ".lnk" file (exact case) whose target lies in `target`.
std::pair<bool, ShortcutData> matchShortcut(const platform::DirEntry& entry,
                                            const std::string& folder, const std::string& target,
                                            const Logger& logger);

// `target` itself when it is a folder, otherwise its parent; fails when it cannot be examined.
Result<std::string> defaultShortcutWorkingDir(const std::string& target);

}  // namespace tolvar::shortcuts
