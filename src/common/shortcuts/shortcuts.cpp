/*
 * Keeps the modules' shortcuts in step with their display names and targets. Describe works out
 * the wanted name, path and target, then tryUpdateLocalizedModuleShortcut looks for a file at that
 * path and, failing that, for a shortcut in the folder with the same target. The common desktop
 * and start menu go through createOrUpdateLocalizedModuleShortcut, which creates what was not
 * found; user profiles go through updateLocalizedModuleShortcut, which does not. Removal works
 * from targets alone, deleting whatever points into the latest folder.
 */
#include "common/shortcuts/shortcuts.h"

#include "common/deployment/paths.h"
#include "common/environment/environment.h"
#include "common/shortcuts/shell_link.h"
#include "common/utils/cancellation.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "platform/files.h"

namespace tolvar::shortcuts {

namespace {

// Where a module's shortcut lives in `folder` and what it points to.
struct ModuleShortcut {
  // The display name as it is, also used as the description; only `path` carries the cleaned form
  // from ShortcutFileName.
  std::string name;
  std::string path;
  std::string target;
};

Result<ModuleShortcut> Describe(const std::string& folder, const model::Locale& locale,
                                const model::Module& module) {
  ModuleShortcut shortcut;
  shortcut.name = model::GetModuleName(module, locale);
  shortcut.path = platform::JoinPath(folder, ShortcutFileName(shortcut.name));
  // The target depends on neither the locale nor the folder, which is what lets an old shortcut be
  // recognised after its name has changed.
  ASSIGN_OR_RETURN(shortcut.target, model::GetModulePath(deployment::LatestFolder(), module));
  return shortcut;
}

// Creation and removal both take the path from here, so they act on the same folder.
std::string StartMenuSuiteFolder() {
  return platform::JoinPath(environment::CommonStartMenuFolder(), kStartMenuFolderName);
}

}  // namespace

std::string ShortcutFileName(std::string_view displayName) {
  std::string name;
  // Each separator is swapped for one character, so "A/B" becomes "A_B" and cannot name a
  // sub-folder.
  for (char c : displayName) name += (c == '/' || c == '\\') ? '_' : c;
  // ".." alone or within a name could still climb out once joined by a careless reader.
  for (size_t at = name.find(".."); at != std::string::npos; at = name.find("..", at)) {
    // The search resumes at the same position, because the dot just written may form a new pair
    // with the next one: "..." becomes "_..", then "__.". Every pass removes one dot, so the loop
    // ends.
    name.replace(at, 2, "_.");
  }
  return name + ".lnk";
}

// The result tells four cases apart: {true, false} is already right, {true, true} had another
// target, {false, true} was renamed, and {false, false} means nothing was found and nothing was
// written.
Result<ShortcutUpdate> tryUpdateLocalizedModuleShortcut(const std::string& folder,
                                                        const std::string& shortcutPath,
                                                        const std::string& target,
                                                        const std::string& name,
                                                        const Logger& logger) {
  // WorkingDir is left empty so that CreateShortcut falls back to the folder derived from the
  // target.
  ShortcutData wanted;
  wanted.Path = shortcutPath;
  wanted.Description = name;

  ASSIGN_OR_RETURN(bool exists, utils::Exists(shortcutPath));
  if (exists) {
    // A shortcut that exists but cannot be read ends the call with the error and is not
    // overwritten.
    ASSIGN_OR_RETURN(auto current, resolveShortcutUnsafe(shortcutPath));
    // The wanted working folder and arguments are empty, so only the target can differ.
    if (current.Target == target) return ShortcutUpdate{true, false};
    logger.Log("updating shortcut at {} (old: {}, {}, {}; new {}, {}, {})", shortcutPath,
               current.Target, current.WorkingDir, current.Arguments, target, wanted.WorkingDir,
               wanted.Arguments);
    // This comparison of targets was exact, unlike the search below, so a difference in letter
    // case alone also leads to a rewrite.
    RETURN_IF_ERROR(UpdateShortcut(target, shortcutPath, name, wanted, logger));
    return ShortcutUpdate{true, true};
  }

  // Under another name (display name or locale changed): renamed to the wanted one.
  auto others = GetShortcutsPointingToTarget(folder, target, false, logger);
  // Both flags stay false, which createOrUpdateLocalizedModuleShortcut takes as the signal to
  // create the shortcut.
  if (others.empty()) return ShortcutUpdate{};
  // Only the first match in listing order is replaced. `old` refers into `others`, which must
  // therefore stay alive and unchanged until the removal is done.
  const ShortcutData& old = others.front();
  logger.Log("updating shortcut localized name from {} to at {}", old.Path, shortcutPath);
  // Removing first means that a failure here returns before the new name is written, so the module
  // does not end up with two shortcuts.
  RETURN_IF_ERROR(RemoveShortcut(old.Path, logger));
  RETURN_IF_ERROR(CreateShortcut(target, shortcutPath, name, wanted, logger));
  return ShortcutUpdate{false, true};
}

Status createOrUpdateLocalizedModuleShortcut(const std::string& folder,
                                             const model::Locale& locale,
                                             const model::Module& module, const Logger& logger) {
  ASSIGN_OR_RETURN(const ModuleShortcut shortcut, Describe(folder, locale, module));
  ASSIGN_OR_RETURN(auto update, tryUpdateLocalizedModuleShortcut(folder, shortcut.path,
                                                                 shortcut.target, shortcut.name,
                                                                 logger));
  // Either flag means that a shortcut is now in place: found at its path, or written again under
  // the new name. Creation is left for the case where both are false.
  if (update.found || update.rewritten) return Ok();
  ShortcutData data;
  data.Path = shortcut.path;
  data.Description = shortcut.name;
  return CreateShortcut(shortcut.target, shortcut.path, shortcut.name, data, logger);
}

Result<ShortcutUpdate> updateLocalizedModuleShortcut(const std::string& folder,
                                                     const model::Locale& locale,
                                                     const model::Module& module,
                                                     const Logger& logger) {
  // Passes the outcome on unchanged, so a folder without a shortcut for the module stays without
  // one.
  ASSIGN_OR_RETURN(const ModuleShortcut shortcut, Describe(folder, locale, module));
  return tryUpdateLocalizedModuleShortcut(folder, shortcut.path, shortcut.target, shortcut.name,
                                          logger);
}

Status CreateOrUpdateCommonUserShortcuts(const model::Locale& locale,
                                         const model::InstallationConfig& config,
                                         const Logger& logger) {
  const std::string suiteFolder = StartMenuSuiteFolder();
  // A failure is only logged, and the modules below are still handled.
  if (auto created = platform::CreateDirectories(suiteFolder); !created) {
    logger.Log("could not create folder {}: {}", suiteFolder, created.error());
  }
  // Without a module list there is nothing to do, and that counts as success.
  if (!config.Modules) return Ok();
  for (const auto& module : *config.Modules) {
    // The two flags are handled independently, so a failed desktop shortcut does not hold back the
    // start menu one. A flag that is off only skips the work; a shortcut already there is not
    // removed here.
    if (module.DesktopShortcut) {
      auto done = createOrUpdateLocalizedModuleShortcut(environment::CommonDesktopFolder(), locale,
                                                        module, logger);
      if (!done) {
        logger.Log("could not create desktop shortcut for module {}: {}", module.Name,
                   done.error());
      }
    }
    if (module.StartMenuShortcut) {
      auto done = createOrUpdateLocalizedModuleShortcut(environment::CommonStartMenuFolder(),
                                                        locale, module, logger);
      if (!done) {
        logger.Log("could not create startmenu shortcut for module {}: {}", module.Name,
                   done.error());
      }
    }
  }
  return Ok();
}

Status UpdateUserProfileFolderModuleShortcut(const std::string& profileSubfolder,
                                             const model::Locale& locale,
                                             const model::Module& module, const Logger& logger) {
  // Failing to list the users is the only error this method returns.
  ASSIGN_OR_RETURN(auto users, environment::GetAllUsers());
  for (const auto& user : users) {
    const std::string folder = platform::JoinPath(user.HomeDir, profileSubfolder);
    // Only the error is looked at; a profile that never had the shortcut gives both flags false
    // and passes silently.
    auto updated = updateLocalizedModuleShortcut(folder, locale, module, logger);
    if (!updated) {
      logger.Log("could not update user profile shortcuts for module {} and user {}: {}",
                 module.Name, user.Name, updated.error());
    }
  }
  return Ok();
}

Status removeStratockShortcutsInsideFolder(const std::string& folder, bool recursive,
                                           const Logger& logger) {
  // The list is complete before the first deletion, so deleting does not disturb the folder
  // listing. The whole latest folder is the search text, so one search covers every module whose
  // target lies beneath it.
  for (const auto& shortcut :
       GetShortcutsPointingToTarget(folder, deployment::LatestFolder(), recursive, logger)) {
    // The first failure ends the loop and leaves the remaining shortcuts in place.
    RETURN_IF_ERROR(RemoveShortcut(shortcut.Path, logger));
  }
  return Ok();
}

Status RemoveCommonUserShortcuts(const Logger& logger) {
  // The shortcuts go before the folder, since the suite folder is removed only if it is then
  // empty. Each step returns its error at once, so a failure on the desktop leaves the start menu
  // untouched.
  RETURN_IF_ERROR(
      removeStratockShortcutsInsideFolder(environment::CommonDesktopFolder(), false, logger));
  // The search is recursive here so that it also reaches the suite folder, which lies below the
  // start menu folder.
  RETURN_IF_ERROR(
      removeStratockShortcutsInsideFolder(environment::CommonStartMenuFolder(), true, logger));
  const std::string suiteFolder = StartMenuSuiteFolder();
  ASSIGN_OR_RETURN(bool empty, utils::IsFolderEmpty(suiteFolder));
  // Anything left in the folder, such as a file that does not point into the latest folder, keeps
  // it in place, and the call still succeeds.
  if (empty) {
    RETURN_IF_ERROR(utils::RemoveFolderRetryWithError(CancellationToken(), suiteFolder));
  }
  return Ok();
}

}  // namespace tolvar::shortcuts
