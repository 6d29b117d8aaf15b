#include "common/shortcuts/shortcuts.h"

#include <fmt/format.h>

#include "common/deployment/paths.h"
#include "common/environment/environment.h"
#include "common/shortcuts/shell_link.h"
#include "common/utils/cancellation.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "platform/files.h"

namespace tolvar::shortcuts {

namespace {

// The module's name, then "NAME (2)" up to "NAME (20)".
constexpr int kShortcutNames = 20;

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

// The file names the module's shortcut may take, in the order they are tried.
std::vector<std::string> CandidateFileNames(const std::string& name) {
  std::vector<std::string> names = {ShortcutFileName(name)};
  for (int n = 2; n <= kShortcutNames; ++n) {
    names.push_back(ShortcutFileName(fmt::format("{} ({})", name, n)));
  }
  return names;
}

// The file name without the number a taken name made it add: "X (2).lnk" gives "X.lnk".
std::string WithoutNumber(std::string_view fileName) {
  std::string_view stem = fileName.substr(0, fileName.size() - std::string_view(".lnk").size());
  const size_t open = stem.rfind(" (");
  if (open != std::string_view::npos && stem.ends_with(")") && stem.size() > open + 3 &&
      stem.substr(open + 2, stem.size() - open - 3).find_first_not_of("0123456789") ==
          std::string_view::npos) {
    stem = stem.substr(0, open);
  }
  return std::string(stem) + ".lnk";
}

// The other module of `modules` whose shortcut this is: it points to that module's program,
// and its file name stands for one of that module's display names.
const model::Module* OwnedByAnotherModule(const ShortcutData& shortcut,
                                          const model::Module& module,
                                          const std::vector<model::Module>& modules) {
  const std::string fileName = WithoutNumber(platform::BaseName(shortcut.Path));
  for (const model::Module& other : modules) {
    if (other.Name == module.Name || !other.DisplayName) continue;
    auto target = model::GetModulePath(deployment::LatestFolder(), other);
    if (!target || !TargetLiesIn(shortcut.Target, *target)) continue;
    for (const auto& [locale, name] : *other.DisplayName) {
      if (ShortcutFileName(name) == fileName) return &other;
    }
  }
  return nullptr;
}

// Finds the module's shortcut in `folder` and brings it up to date; otherwise says where it
// is to be created.
Result<ShortcutUpdate> tryUpdateLocalizedModuleShortcut(const std::string& folder,
                                                        const ModuleShortcut& wanted,
                                                        const model::Module& module,
                                                        const std::vector<model::Module>& modules,
                                                        const Logger& logger) {
  ShortcutData data;
  data.Description = wanted.name;

  std::string free;
  for (const std::string& fileName : CandidateFileNames(wanted.name)) {
    const std::string path = platform::JoinPath(folder, fileName);
    ASSIGN_OR_RETURN(bool exists, utils::Exists(path));
    if (!exists) {
      free = path;
      break;
    }
    auto current = resolveShortcutUnsafe(path);
    // The wanted working folder and arguments are empty, so only the target can differ.
    if (current && current->Target == wanted.target) return ShortcutUpdate{true, false, path};
    if (current && TargetLiesIn(current->Target, deployment::ProductFolder())) {
      if (const model::Module* owner = OwnedByAnotherModule(*current, module, modules)) {
        logger.Log("Leaving the shortcut {} alone: it is the shortcut of module {}", path,
                   owner->Name);
        continue;
      }
      logger.Log("updating shortcut at {} (old: {}, {}, {}; new {}, {}, {})", path,
                 current->Target, current->WorkingDir, current->Arguments, wanted.target,
                 data.WorkingDir, data.Arguments);
      data.Path = path;
      RETURN_IF_ERROR(UpdateShortcut(wanted.target, path, wanted.name, data, logger));
      return ShortcutUpdate{true, true, path};
    }
    logger.Log("Leaving the shortcut {} alone: it points to {}, outside the suite's folders", path,
               current ? current->Target : fmt::format("nothing readable ({})", current.error()));
  }
  if (free.empty()) {
    return Errorf("no free name is left for the shortcut of module {} in {}", module.Name, folder);
  }
  if (free != wanted.path) {
    logger.Log("The shortcut of module {} is named {}, as {} is not the module's", module.Name,
               free, wanted.path);
  }

  // Under another name (display name or locale changed): renamed to the free one.
  data.Path = free;
  for (const ShortcutData& old :
       GetShortcutsPointingToTarget(folder, wanted.target, false, logger)) {
    if (OwnedByAnotherModule(old, module, modules) != nullptr) continue;
    logger.Log("updating shortcut localized name from {} to at {}", old.Path, free);
    RETURN_IF_ERROR(RemoveShortcut(old.Path, logger));
    RETURN_IF_ERROR(CreateShortcut(wanted.target, free, wanted.name, data, logger));
    return ShortcutUpdate{false, true, free};
  }
  return ShortcutUpdate{false, false, free};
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

Status createOrUpdateLocalizedModuleShortcut(const std::string& folder,
                                             const model::Locale& locale,
                                             const model::Module& module,
                                             const std::vector<model::Module>& modules,
                                             const Logger& logger) {
  ASSIGN_OR_RETURN(const ModuleShortcut shortcut, Describe(folder, locale, module));
  ASSIGN_OR_RETURN(auto update,
                   tryUpdateLocalizedModuleShortcut(folder, shortcut, module, modules, logger));
  if (update.found || update.rewritten) return Ok();
  ShortcutData data;
  data.Path = update.path;
  data.Description = shortcut.name;
  return CreateShortcut(shortcut.target, update.path, shortcut.name, data, logger);
}

Result<ShortcutUpdate> updateLocalizedModuleShortcut(const std::string& folder,
                                                     const model::Locale& locale,
                                                     const model::Module& module,
                                                     const std::vector<model::Module>& modules,
                                                     const Logger& logger) {
  ASSIGN_OR_RETURN(const ModuleShortcut shortcut, Describe(folder, locale, module));
  return tryUpdateLocalizedModuleShortcut(folder, shortcut, module, modules, logger);
}

Status CreateOrUpdateCommonUserShortcuts(const model::Locale& locale,
                                         const model::InstallationConfig& config,
                                         const Logger& logger) {
  const std::string suiteFolder = StartMenuSuiteFolder();
  if (auto created = platform::CreateDirectories(suiteFolder); !created) {
    logger.Log("could not create folder {}: {}", suiteFolder, created.error());
  }
  if (!config.Modules) return Ok();
  const std::vector<model::Module>& modules = *config.Modules;
  for (const auto& module : modules) {
    if (module.DesktopShortcut) {
      auto done = createOrUpdateLocalizedModuleShortcut(environment::CommonDesktopFolder(), locale,
                                                        module, modules, logger);
      if (!done) {
        logger.Log("could not create desktop shortcut for module {}: {}", module.Name,
                   done.error());
      }
    }
    if (module.StartMenuShortcut) {
      auto done = createOrUpdateLocalizedModuleShortcut(environment::CommonStartMenuFolder(),
                                                        locale, module, modules, logger);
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
                                             const model::Module& module,
                                             const std::vector<model::Module>& modules,
                                             const Logger& logger) {
  ASSIGN_OR_RETURN(auto users, environment::GetAllUsers());
  for (const auto& user : users) {
    const std::string folder = platform::JoinPath(user.HomeDir, profileSubfolder);
    auto updated = updateLocalizedModuleShortcut(folder, locale, module, modules, logger);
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
