// The modules' shortcuts: on the common desktop and in the common start menu, named with the
// module's display name and pointing into the `latest` folder, so that they survive updates.
// Shortcuts in the users' own profiles are only kept up to date, never created.
#pragma once

#include <string>
#include <vector>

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

// A module's shortcut in `folder`. Only a shortcut whose target lies in the product folder is
// the suite's: a shortcut of another program under the module's name stays as it is, and so
// does one that another module of `modules` (the configuration's) made for its own program
// (its file name stands for that module's display name, in any language, and it points to
// that module's program). The module's shortcut then takes the next free name, "NAME (2)",
// "NAME (3)", ... (logged), which later runs find again. A shortcut of the module under
// another name (after a change of display name or language) is renamed to the one found free.
Status createOrUpdateLocalizedModuleShortcut(const std::string& folder,
                                             const model::Locale& locale,
                                             const model::Module& module,
                                             const std::vector<model::Module>& modules,
                                             const Logger& logger);

// What an update found and did.
struct ShortcutUpdate {
  bool found = false;      // the module's shortcut was there under one of its names
  bool rewritten = false;  // a shortcut was written again (new target or new name)
  std::string path;        // where the module's shortcut is, or is to be created
};

// The same without creating anything.
Result<ShortcutUpdate> updateLocalizedModuleShortcut(const std::string& folder,
                                                     const model::Locale& locale,
                                                     const model::Module& module,
                                                     const std::vector<model::Module>& modules,
                                                     const Logger& logger);

// Updates the module's shortcut in `profileSubfolder` of every user profile; one profile's
// failure is logged and the next is handled.
Status UpdateUserProfileFolderModuleShortcut(const std::string& profileSubfolder,
                                             const model::Locale& locale,
                                             const model::Module& module,
                                             const std::vector<model::Module>& modules,
                                             const Logger& logger);

// Removes every suite shortcut of the common desktop and (recursively) the common start
// menu, then the "Tolvar" folder when it is empty.
Status RemoveCommonUserShortcuts(const Logger& logger);
Status removeStratockShortcutsInsideFolder(const std::string& folder, bool recursive,
                                           const Logger& logger);

}  // namespace tolvar::shortcuts
