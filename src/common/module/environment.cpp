/*
 * Writes the registry values described by a package configuration and takes them back at
 * uninstall. On the way in, SetModulesEnvironment asks beginRecording for a mode, then sends the
 * global entries and each module's entries through setRegistryEntries, which resolves
 * placeholders, writes each value and records the result. On the way out, UnsetModulesEnvironment
 * obtains a removal mode and removeRegistryEntry uses the records and backups to decide whether a
 * value is restored, deleted or left. Setting stops at the first error, whereas removal logs a
 * failed entry and goes on. Modules whose name is a legacy ID also have their old uninstall entry
 * hidden or shown again.
 */
#include "common/module/environment.h"

#include <fmt/format.h>

#include "common/configuration/configuration.h"
#include "common/deployment/placeholders.h"
#include "common/module/config.h"
#include "common/module/registry_records.h"
#include "common/utils/registry.h"
#include "platform/system.h"
#include "platform/machine.h"

namespace tolvar::module {

namespace {

constexpr std::string_view kMachineRoot = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kWorkingDirValue = "WorkingDir";
constexpr std::string_view kSystemComponentValue = "SystemComponent";

// An absent list gives an empty one, so callers can loop without a check. Only the localized texts
// are settled here; the %NAME% placeholders are still in the result.
std::vector<model::RegistryEntry> ResolvedFor(
    const std::optional<std::vector<model::RegistryEntry>>& entries, std::string_view locale) {
  if (!entries) return {};
  return model::ResolveLocalizedRegistryEntries(*entries, locale);
}

// The root is not part of the result and is passed separately: "TolvarSO" gives the Windows
// uninstall key followed by "\TolvarSO".
std::string LegacyUninstallKey(std::string_view keyName) {
  return fmt::format("{}\\{}", kWindowsUninstallKey, keyName);
}

// The key name, and possibly the value, still hold placeholders here, so the entry has to pass
// through setRegistryEntries before it names a real key.
model::RegistryEntry SetupEntry(std::string_view valueName, std::string value) {
  model::RegistryEntry entry;
  entry.Root = std::string(kMachineRoot);
  entry.KeyName = "%STRATOCK_KEY%\\Setup";
  entry.ValueName = std::string(valueName);
  entry.Overwrite = true;
  entry.Remove = true;
  entry.Value = std::move(value);
  return entry;
}

// The callback may be empty, in which case progress is dropped; calling it unchecked would throw.
void Report(const utils::Progression& progress, float value) {
  if (progress) progress(value);
}

}  // namespace

// Maps a legacy module ID to the name of its key under the Windows uninstall key. An ID that
// legacy::IsLegacyModuleID accepts but that has no line here makes SetModulesEnvironment fail
// after that module's values were written, so the two must be kept in step.
Result<std::string> LegacyUninstallRegistryKeyName(std::string_view moduleID) {
  if (moduleID == legacy::kLedgerID) return std::string("Tolvar");
  if (moduleID == legacy::kInvoicingID) return std::string("Tolvar Invoicing");
  if (moduleID == legacy::kWagesID) return std::string("Tolvar Wages");
  if (moduleID == legacy::kLedgerPublicID) return std::string("TolvarPub");
  if (moduleID == legacy::kSmallOfficeID) return std::string("TolvarSO");
  return Errorf("unsupported registry uninstall key name for legacy module {}", moduleID);
}

// For "de-ch" the Language value is "DE"; an unknown locale gives "FR", through LocaleToLanguage.
std::vector<model::RegistryEntry> getSetupRegistryEntries(std::string_view locale) {
  return {SetupEntry("InstallDir", "%INSTALL_DIR%"),
          SetupEntry("Language", model::LocaleToLanguage(locale))};
}

// Returns at the first failure and does not undo the values already written; the closing
// startRecording and the shell notification are then not reached. With setGlobal false only the
// module entries are written.
Status SetModulesEnvironment(const utils::Progression& progress, std::string_view locale,
                             const std::vector<legacy::LegacyModule>& legacyModules,
                             bool incomplete, const model::InstallationConfig& config,
                             const model::Manifest& manifest, bool serverInstallation,
                             bool setGlobal, const Logger& logger) {
  const model::Placeholders placeholders = deployment::GetSharedPlaceholders(manifest);
  // Asked before the first write, because each write below is recorded under this mode; a failure
  // here leaves the entries untouched.
  ASSIGN_OR_RETURN(const RecordingMode recording, beginRecording());

  if (setGlobal) {
    std::vector<model::RegistryEntry> entries = getSetupRegistryEntries(locale);
    // Order matters if two lists name the same value: the package's own entries are written last,
    // after the Setup values and the built-in uninstall entry.
    for (auto& entry : getUninstallRegistryEntries(locale)) entries.push_back(std::move(entry));
    for (auto& entry : ResolvedFor(config.Registry, locale)) entries.push_back(std::move(entry));
    logger.Log("setting global environment");
    RETURN_IF_ERROR(setRegistryEntries(entries, placeholders, recording, logger));
  }
  // Reported even when the global part was skipped, since the modules' share of the progress
  // starts at 0.3.
  Report(progress, 0.3f);

  logger.Log("setting modules environment");
  RETURN_IF_ERROR(setModulesRegistryEntries(utils::PartialProgress(progress, 0.3f, 1.0f),
                                            config.Modules.value_or(std::vector<model::Module>{}),
                                            locale, legacyModules, placeholders, incomplete,
                                            serverInstallation, recording, logger));
  // Only a run that went through every entry has taken over the whole environment.
  if (recording == RecordingMode::TakingOver && setGlobal) RETURN_IF_ERROR(startRecording());
  notifyEnvironment(logger);
  return Ok();
}

// Handles the modules in list order and stops at the first one that fails. A module that is not
// yet migrated or ignored is passed over without an error.
Status setModulesRegistryEntries(const utils::Progression& progress,
                                 const std::vector<model::Module>& modules,
                                 std::string_view locale,
                                 const std::vector<legacy::LegacyModule>& legacyModules,
                                 const model::Placeholders& placeholders, bool incomplete,
                                 bool serverInstallation, RecordingMode recording,
                                 const Logger& logger) {
  const size_t count = modules.size();
  for (size_t i = 0; i < count; ++i) {
    const model::Module& module = modules[i];
    if (!legacy::HasModuleBeenMigratedOrIgnored(incomplete, serverInstallation, module.Name,
                                                modules, legacyModules)) {
      logger.Log("Skip setting of module {} environment because it has not been migrated or ignored",
                 module.Name);
    } else {
      logger.Log("Setting environment for module {}", module.Name);
      const std::vector<model::RegistryEntry> entries = ResolvedFor(module.Registry, locale);
      // A copy for each module keeps one module's version and working folder from leaking into the
      // next one's values.
      model::Placeholders own = placeholders;
      // Set before the working folder is looked up, because the WorkingDir entry may itself refer
      // to the version.
      own["MODULE_VERSION"] = module.Version;

      auto workingDir = getCurrentModuleWorkingDir(entries, own);
      if (!workingDir) {
        return Wrapf(workingDir.error(), "cannot get working dir for module {}: {}", module.Name,
                     workingDir.error());
      }
      // Without a WorkingDir entry the shared placeholders stay as they are. Otherwise the order
      // of precedence is: the legacy program's folder, then the folder already in the registry,
      // then the package's default.
      if (*workingDir) own["WORKING_DIR"] = **workingDir;
      // The folder where the legacy program kept its data stays the module's folder. A legacy
      // installation that recorded none does not blank the folder found above.
      if (auto legacyModule = legacy::MatchLegacyModule(legacyModules, module);
          legacyModule && !legacyModule->WorkingDir.empty()) {
        own["WORKING_DIR"] = legacyModule->WorkingDir;
      }

      // The entries go in unresolved, as setRegistryEntries applies the placeholders; WORKING_DIR
      // must therefore be final by now.
      RETURN_IF_ERROR(setRegistryEntries(entries, own, recording, logger));

      // Done after the module's own values, so a failed write leaves the legacy program's
      // uninstall entry visible.
      if (legacy::IsLegacyModuleID(module.Name)) {
        logger.Log("hiding uninstall entry for legacy module {}", module.Name);
        ASSIGN_OR_RETURN(const std::string keyName, LegacyUninstallRegistryKeyName(module.Name));
        RETURN_IF_ERROR(hideUninstallEntry(keyName, true, logger));
      }
    }
    // Skipped modules count too: after the second of four the value is 2/4 = 0.5. With no modules
    // the loop does not run, so there is no division by zero.
    Report(progress, static_cast<float>(i + 1) / static_cast<float>(count));
  }
  return Ok();
}

// Uses the first entry whose value name is exactly "WorkingDir", compared before placeholders are
// applied. The result is empty when there is no such entry; a failed registry read is an error,
// not a reason to fall back to the default.
Result<std::optional<std::string>> getCurrentModuleWorkingDir(
    const std::vector<model::RegistryEntry>& entries, const model::Placeholders& placeholders) {
  for (const auto& entry : entries) {
    if (entry.ValueName != kWorkingDirValue) continue;
    const model::RegistryEntry resolved = model::ApplyPlaceholders(placeholders, entry);
    // A folder chosen by an earlier installation or by the user survives updates.
    ASSIGN_OR_RETURN(auto current,
                     utils::GetRegistryStringValue(resolved.Root, resolved.KeyName,
                                                   kWorkingDirValue, resolved.Use32BitsKey));
    if (current) return std::optional<std::string>(std::move(*current));
    return std::optional<std::string>(resolved.Value);
  }
  return std::optional<std::string>();
}

// Writes in list order and stops at the first failure, leaving the earlier values in place and
// recorded.
Status setRegistryEntries(const std::vector<model::RegistryEntry>& entries,
                          const model::Placeholders& placeholders, RecordingMode recording,
                          const Logger& logger) {
  for (const auto& entry : entries) {
    const model::RegistryEntry resolved = model::ApplyPlaceholders(placeholders, entry);
    // The lambda gathers a failed write and a failed record into one status, so both get the same
    // message with the key and value name.
    Status set = [&]() -> Status {
      ASSIGN_OR_RETURN(const utils::RegistryWrite write,
                       utils::WriteRegistryValue(resolved.Root, resolved.KeyName,
                                                 resolved.ValueName, resolved.Type,
                                                 resolved.Overwrite, resolved.Value,
                                                 resolved.Backup, resolved.Use32BitsKey, logger));
      // Recorded only after the write, since the record depends on what the write reports.
      return recordWrite(recording, resolved, write);
    }();
    if (!set) {
      return Wrapf(set.error(), "cannot set registry key {}\\{}: {}", resolved.KeyName,
                   resolved.ValueName, set.error());
    }
    platform::CrashPoint("environment-value");
  }
  return Ok();
}

// Problems with single values or keys are logged and do not stop the uninstall. The error that can
// come back is a legacy module without a known uninstall key name, and it ends the run before the
// global entries are removed.
Status UnsetModulesEnvironment(const utils::Progression& progress, std::string_view locale,
                               const std::vector<legacy::LegacyModule>& legacyModules,
                               bool incomplete, const model::InstallationConfig& config,
                               bool serverInstallation, bool restoreLegacy,
                               const Logger& logger) {
  // Nothing of the package is at hand at uninstall: no version, no size.
  const model::Placeholders placeholders = deployment::GetSharedPlaceholders(model::Manifest{});
  RemovalMode removal = RemovalMode::Recorded;
  if (auto mode = removalMode()) {
    removal = *mode;
  } else {
    // Without knowing, only what the records and backups prove is taken back.
    logger.Log("cannot tell how the registry environment was recorded: {}", mode.error());
  }

  logger.Log("Unsetting modules environment");
  RETURN_IF_ERROR(removeModulesRegistryEntries(
      utils::PartialProgress(progress, 0.0f, 0.7f),
      config.Modules.value_or(std::vector<model::Module>{}), locale, placeholders, incomplete,
      serverInstallation, legacyModules, restoreLegacy, removal, logger));

  logger.Log("Unsetting global environment");
  removeRegistryEntries(ResolvedFor(config.Registry, locale), placeholders, removal, logger);
  Report(progress, 0.9f);

  // The Setup values and the uninstall entry go with their keys, as do the migration records.
  const std::string uninstallKey =
      model::ApplyPlaceholdersToValue("%UNINSTALL_KEY%", placeholders);
  // Deletes the key as a whole. A failure is only logged, so the suite's own key below is still
  // tried.
  if (Status removed = utils::DeleteRegistryKey(kMachineRoot, uninstallKey, false, logger);
      !removed) {
    logger.Log("cannot remove registry key {}: {}", uninstallKey, removed.error());
  }
  Report(progress, 0.95f);

  const std::string_view suiteKey = configuration::kProductKey;
  if (Status removed = utils::DeleteRegistryKey(kMachineRoot, suiteKey, false, logger); !removed) {
    logger.Log("cannot remove registry key {}: {}", suiteKey, removed.error());
  }
  Report(progress, 1.0f);
  notifyEnvironment(logger);
  return Ok();
}

// Applies the same migration test as setModulesRegistryEntries, so a module skipped there under
// the same conditions is skipped here too.
Status removeModulesRegistryEntries(const utils::Progression& progress,
                                    const std::vector<model::Module>& modules,
                                    std::string_view locale,
                                    const model::Placeholders& placeholders, bool incomplete,
                                    bool serverInstallation,
                                    const std::vector<legacy::LegacyModule>& legacyModules,
                                    bool restoreLegacy, RemovalMode removal,
                                    const Logger& logger) {
  const size_t count = modules.size();
  for (size_t i = 0; i < count; ++i) {
    const model::Module& module = modules[i];
    if (!legacy::HasModuleBeenMigratedOrIgnored(incomplete, serverInstallation, module.Name,
                                                modules, legacyModules)) {
      logger.Log(
          "Skip unsetting of module {} environment because it has not been migrated or ignored",
          module.Name);
    } else {
      logger.Log("Unsetting module {} environment", module.Name);
      removeRegistryEntries(ResolvedFor(module.Registry, locale), placeholders, removal, logger);
      // With restoreLegacy false the legacy program's uninstall entry stays hidden. A failed
      // restore is logged and the next module follows.
      if (legacy::IsLegacyModuleID(module.Name) && restoreLegacy) {
        ASSIGN_OR_RETURN(const std::string keyName, LegacyUninstallRegistryKeyName(module.Name));
        if (Status restored = restoreUninstallEntry(keyName, true, logger); !restored) {
          logger.Log("cannot restore uninstall key for module {}: {}", module.Name,
                     restored.error());
        }
      }
    }
    Report(progress, static_cast<float>(i + 1) / static_cast<float>(count));
  }
  return Ok();
}

// Expects an entry with its placeholders already applied, since backup and records are looked up
// by its names. A backup is put back; without one, a recorded value is deleted; an unrecorded one
// is deleted only in Unrecorded mode and if the entry did not ask for a backup. Example: no
// backup, no record, Backup false: deleted in Unrecorded mode, kept in Recorded mode.
Status removeRegistryEntry(const model::RegistryEntry& entry, RemovalMode removal,
                           const Logger& logger) {
  const std::string_view root = entry.Root;
  const std::string_view key = entry.KeyName;
  const bool use32 = entry.Use32BitsKey;
  ASSIGN_OR_RETURN(auto backup, utils::GetRegistryBackup(root, key, entry.ValueName, use32));
  ASSIGN_OR_RETURN(const bool written, wasValueWritten(entry));
  bool removed = true;
  if (backup) {
    // The record goes first: a run cut after the restore then leaves the restored value alone.
    if (written) {
      RETURN_IF_ERROR(forgetValue(entry));
    }
    RETURN_IF_ERROR(utils::deleteRegistryValue(root, key, entry.ValueName, entry.Type, true, use32,
                                               logger));
  } else if (written || (removal == RemovalMode::Unrecorded && !entry.Backup)) {
    // Here the record goes last, the reverse of the restore above: a run cut in between still
    // finds the record and can repeat the deletion.
    RETURN_IF_ERROR(utils::deleteRegistryValue(root, key, entry.ValueName, entry.Type, false, use32,
                                               logger));
    if (written) {
      RETURN_IF_ERROR(forgetValue(entry));
    }
  } else {
    logger.Log("Skipping remove of registry value {}\\{} because the suite did not write it", key,
               entry.ValueName);
    removed = false;
  }
  ASSIGN_OR_RETURN(bool created, wasKeyCreated(entry));
  // A key is a candidate for deletion if it was recorded as created or, in Unrecorded mode, if its
  // value was just taken out. A recorded key is considered even when the value itself was kept.
  if (!created && !(removal == RemovalMode::Unrecorded && removed)) return Ok();
  // Checked after the value is gone, as the value would otherwise count as content. A key that
  // still holds something keeps its record, so the removal of a later entry in it can delete it.
  ASSIGN_OR_RETURN(bool empty, utils::IsRegistryKeyEmpty(root, key, use32));
  if (!empty) return Ok();
  logger.Log("Registry key {} is empty", key);
  RETURN_IF_ERROR(utils::DeleteRegistryKey(root, key, use32, logger));
  return created ? forgetKey(entry) : Ok();
}

// Returns nothing on purpose: each failure is logged and the remaining entries are still handled.
// Entries without the Remove flag stay in the registry.
void removeRegistryEntries(const std::vector<model::RegistryEntry>& entries,
                           const model::Placeholders& placeholders, RemovalMode removal,
                           const Logger& logger) {
  for (const auto& entry : entries) {
    const model::RegistryEntry resolved = model::ApplyPlaceholders(placeholders, entry);
    if (!resolved.Remove) {
      logger.Log("Skipping remove of registry key {}\\{}", resolved.KeyName, resolved.ValueName);
      continue;
    }
    if (Status removed = removeRegistryEntry(resolved, removal, logger); !removed) {
      logger.Log("cannot remove registry key {}\\{}: {}", resolved.KeyName, resolved.ValueName,
                 removed.error());
    }
  }
}

// Windows leaves programs with SystemComponent = 1 out of its list of installed programs. The
// write bypasses recordWrite and asks for no backup; restoreUninstallEntry is its counterpart.
Status hideUninstallEntry(std::string_view keyName, bool use32Bits, const Logger& logger) {
  const std::string key = LegacyUninstallKey(keyName);
  ASSIGN_OR_RETURN(auto names, utils::GetRegistryValueNames(kMachineRoot, key, use32Bits));
  // A legacy program that left no entry, or an empty one, has nothing to hide.
  if (names.empty()) return Ok();
  return utils::SetRegistryValue(kMachineRoot, key, kSystemComponentValue, "DWORD", true, "1",
                                 false, use32Bits, logger);
}

// Deletes the mark whatever number it holds and does nothing when it is absent, so it can be
// repeated.
Status restoreUninstallEntry(std::string_view keyName, bool use32Bits, const Logger& logger) {
  const std::string key = LegacyUninstallKey(keyName);
  ASSIGN_OR_RETURN(auto mark, utils::GetRegistryIntegerValue(kMachineRoot, key,
                                                             kSystemComponentValue, use32Bits));
  if (!mark) return Ok();
  return utils::DeleteRegistryValue(kMachineRoot, key, kSystemComponentValue, "DWORD", false,
                                    use32Bits, logger);
}

// Tells the Windows shell that file associations may have changed, so that it picks up newly set
// or removed file types. A failure is not passed on, as the registry work is already done.
void notifyEnvironment(const Logger& logger) {
  Status notified = platform::SHChangeNotify(platform::kShcneAssocChanged, 0);
  // An error whose system code is 0 is not logged; one without a code counts as 1 and is.
  if (!notified && notified.error().OSCode().value_or(1) != 0) {
    logger.Log("Could not notify SHChange message: {}", notified.error());
  }
}

}  // namespace tolvar::module
