// The modules' shortcuts: on the common desktop and in the common start menu, named with the
// module's display name and pointing into the `latest` folder, so that they survive updates.
// Shortcuts in the users' own profiles are only kept up to date, never created.
#pragma once

#include <string>

#include "base/result.h"
#include "common/model/model.h"
#include "common/utils/logger.h"

namespace tolvar::shortcuts {

// The folder of the suite in the common start-menu programs folder.
inline constexpr std::string_view kStartMenuFolderName = "Tolvar";

// The file name of a module's shortcut: its display name followed by ".lnk". The name comes
// from the package, so a path separator in it becomes "_" and ".." becomes "_.": the shortcut
// stays in its folder.
std::string ShortcutFileName(std::string_view displayName);

// Creates or updates every module's shortcuts; failures are logged, never returned.
Status CreateOrUpdateCommonUserShortcuts(const model::Locale& locale,
                                         const model::InstallationConfig& config,
                                         const Logger& logger);

Status createOrUpdateLocalizedModuleShortcut(const std::string& folder,
                                             const model::Locale& locale,
                                             const model::Module& module, const Logger& logger);

// What an update found and did.
struct ShortcutUpdate {
  bool found = false;      // a file was at the shortcut path
  bool rewritten = false;  // a shortcut was written again (new target or new name)
};

Result<ShortcutUpdate> updateLocalizedModuleShortcut(const std::string& folder,
                                                     const model::Locale& locale,
                                                     const model::Module& module,
                                                     const Logger& logger);
Result<ShortcutUpdate> tryUpdateLocalizedModuleShortcut(const std::string& folder,
                                                        const std::string& shortcutPath,
                                                        const std::string& target,
                                                        const std::string& name,
                                                        const Logger& logger);

// Updates the module's shortcut in `profileSubfolder` of every user profile; one profile's
// failure is logged and the next is handled.
Status UpdateUserProfileFolderModuleShortcut(const std::string& profileSubfolder,
                                             const model::Locale& locale,
                                             const model::Module& module, const Logger& logger);

// Removes every suite shortcut of the common desktop and (recursively) the common start
// menu, then the "Tolvar" folder when it is empty.
Status RemoveCommonUserShortcuts(const Logger& logger);
Status removeStratockShortcutsInsideFolder(const std::string& folder, bool recursive,
                                           const Logger& logger);

}  // namespace tolvar::shortcuts
