/*
 * Loads install.json and manifest.json, merges the two, and builds the registry data that no
 * package carries. Both path loaders go through one read-and-decode template; the two "latest"
 * loaders pass them to a second template, which turns to the highest series only when the file
 * does not exist. CompleteInstallConfig takes an already loaded configuration and manifest and
 * appends the built-in modules. The built-in entries come out with their %NAME% placeholders still
 * in place, to be expanded when they are written, so nothing here touches the registry.
 */
#include "common/module/config.h"

#include <functional>

#include "common/deployment/paths.h"
#include "common/deployment/series.h"
#include "common/utils/files.h"
#include "platform/files.h"

namespace tolvar::module {

namespace {

constexpr std::string_view kInstallConfigFile = "install.json";
constexpr std::string_view kManifestFile = "manifest.json";

// T cannot be deduced from a plain function given as `decode`, so callers name it explicitly.
template <typename T>
Result<T> loadAtPath(const std::string& path,
                     const std::function<Result<T>(std::string_view)>& decode) {
  ASSIGN_OR_RETURN(auto bytes, utils::Read(path));
  // The bytes are viewed as text without a copy. The view ends with `bytes` when this function
  // returns, so a decoder must not keep it in its result.
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The file of the package in use; when the `latest` link is missing or broken, the same file
// of the highest series, which is the package that was being installed last.
template <typename T>
Result<T> loadLatest(std::string_view fileName,
                     const std::function<Result<T>(const std::string&)>& load,
                     const Logger& logger, std::string* packageFolder = nullptr) {
  // Only a "does not exist" error opens the way to the fallback. A file that is present but
  // unreadable or malformed fails here, so a damaged package in use is not covered up by another
  // series' description.
  auto result = load(platform::JoinPath(deployment::MetaFolder(), fileName));
  if (result || !utils::IsNotExistError(result.error())) {
    if (result && packageFolder) *packageFolder = deployment::LatestFolder();
    return result;
  }
  ASSIGN_OR_RETURN(std::string serie, deployment::ComputeLatestSerieFolder());
  // The meta folder is looked up by the series' name, hence BaseName, while `packageFolder`
  // receives the whole series folder. On failure `packageFolder` keeps what the caller had in it.
  const std::string path =
      platform::JoinPath(deployment::MetaSerieFolder(platform::BaseName(serie)), fileName);
  logger.Log("{} not found under latest, reading {}", fileName, path);
  result = load(path);
  if (result && packageFolder) *packageFolder = serie;
  return result;
}

// ValueName is left empty, which in the Windows registry means the default value of the key; file
// type registration under HKEY_CLASSES_ROOT relies on those default values.
model::RegistryEntry soBackupEntry(std::string keyName, bool remove, bool backup,
                                   std::string value, std::optional<model::Word> localized = {}) {
  model::RegistryEntry entry;
  entry.Root = "HKEY_CLASSES_ROOT";
  entry.KeyName = std::move(keyName);
  entry.Overwrite = true;
  entry.Remove = remove;
  entry.Backup = backup;
  entry.Value = std::move(value);
  entry.LocalizedValue = std::move(localized);
  return entry;
}

// KeyName is the same placeholder that UnsetModulesEnvironment expands to delete the whole key at
// uninstall. The two must stay the same, or the entry would outlive the program.
model::RegistryEntry uninstallEntry(std::string valueName, std::string type, std::string value,
                                    std::optional<model::Word> localized = {}) {
  model::RegistryEntry entry;
  entry.Root = "HKEY_LOCAL_MACHINE";
  entry.KeyName = "%UNINSTALL_KEY%";
  entry.ValueName = std::move(valueName);
  entry.Type = std::move(type);
  entry.Overwrite = true;
  entry.Remove = true;
  entry.Value = std::move(value);
  entry.LocalizedValue = std::move(localized);
  return entry;
}

// French and English share the address; German readers get the German page.
model::Word link(std::string frenchAndEnglish, std::string german) {
  // `frenchAndEnglish` is used twice and so is copied; moving it into the French text would leave
  // the English one empty.
  return model::Word{{std::string(model::kLocaleFrench), frenchAndEnglish},
                     {std::string(model::kLocaleGerman), std::move(german)},
                     {std::string(model::kLocaleEnglish), frenchAndEnglish}};
}

}  // namespace

Result<model::InstallationConfig> LoadInstallationConfigAtPath(const std::string& path) {
  return loadAtPath<model::InstallationConfig>(path, model::LoadInstallationConfig);
}

Result<model::Manifest> LoadManifestAtPath(const std::string& path) {
  return loadAtPath<model::Manifest>(path, model::LoadManifest);
}

Result<model::InstallationConfig> LoadLatestInstallationConfig(const Logger& logger,
                                                               std::string* packageFolder) {
  return loadLatest<model::InstallationConfig>(kInstallConfigFile, LoadInstallationConfigAtPath,
                                               logger, packageFolder);
}

// The fallback is decided for each file on its own: a missing install.json under `latest` does not
// send the manifest to the highest series as well.
Result<model::Manifest> LoadLatestManifest(const Logger& logger) {
  return loadLatest<model::Manifest>(kManifestFile, LoadManifestAtPath, logger);
}

// What the package states wins; the manifest only fills gaps. The result has a module list even
// when `config.Modules` is null, because the built-in modules are added in any case.
model::InstallationConfig CompleteInstallConfig(const model::InstallationConfig& config,
                                                const model::Manifest& manifest) {
  model::InstallationConfig completed = config;
  std::vector<model::Module> modules;
  if (config.Modules) modules.reserve(config.Modules->size() + 1);
  for (const model::Module& original : config.Modules.value_or(std::vector<model::Module>{})) {
    model::Module module = original;
    const model::ModuleSummary* summary = nullptr;
    if (manifest.Modules) {
      for (const auto& candidate : *manifest.Modules) {
        if (candidate.Name == module.Name) {
          summary = &candidate;
          break;
        }
      }
    }
    // A module without a summary stays as it is, even with an empty version. An empty name never
    // counts as a match.
    if (summary != nullptr && !summary->Name.empty()) {
      if (module.Version.empty()) {
        // With an empty module version, a summary version of "2.1" gives "2.1"; if the summary's
        // is empty too, a PackageVersion of "5.0" gives "5.0".
        module.Version = summary->Version.empty() ? manifest.PackageVersion : summary->Version;
      }
      if (!module.DisplayName || module.DisplayName->empty()) module.DisplayName = summary->DisplayName;
    }
    modules.push_back(std::move(module));
  }
  // Appended after the merge, so the manifest is not consulted for built-in modules and their
  // Version stays empty.
  for (model::Module& builtIn : getAdditionalDefaultModules()) modules.push_back(std::move(builtIn));
  completed.Modules = std::move(modules);
  return completed;
}

// The first entry's value is the name of the key that the other three describe, so that name must
// be changed in all four together. "%1" is for Windows, which puts the opened file's path there;
// it is not one of our placeholders.
std::vector<model::Module> getAdditionalDefaultModules() {
  model::Module smallOffice;
  smallOffice.Name = "tv.smalloffice";
  smallOffice.Registry = std::vector<model::RegistryEntry>{
      // The extension itself stays on uninstall: other programs may have claimed it since.
      soBackupEntry(".so-backup", false, false, "NorvaneTolvarSOBackup"),
      soBackupEntry("NorvaneTolvarSOBackup", true, true, "",
                    model::Word{{std::string(model::kLocaleFrench), "Sauvegarde Tolvar Small Office"},
                                {std::string(model::kLocaleGerman), "Backup Tolvar Small Office"},
                                {std::string(model::kLocaleEnglish), "Tolvar Small Office backup"}}),
      soBackupEntry("NorvaneTolvarSOBackup\\DefaultIcon", true, true,
                    "\"%INSTALL_DIR%\\latest\\modules\\NvBackup.exe\",0"),
      soBackupEntry("NorvaneTolvarSOBackup\\shell\\open\\command", true, true,
                    "\"%INSTALL_DIR%\\latest\\shell\\norvane-tolvar-shell.exe\" --open=\"%1\""),
  };
  return {smallOffice};
}

// The bootstrapper's path is quoted only in UninstallString, where an argument follows it and a
// space in the install folder would otherwise split the command. DWORD values are carried as text,
// like all the others.
std::vector<model::RegistryEntry> getUninstallUnlocalizedRegistryEntries() {
  const std::string bootstrapper = "%INSTALL_DIR%\\stratock\\tolvar-boot.exe";
  return {
      uninstallEntry("EstimatedSize", "DWORD", "%ESTIMATED_SIZE%"),
      uninstallEntry("NoModify", "DWORD", "1"),
      uninstallEntry("NoRepair", "DWORD", "1"),
      uninstallEntry("InstallLocation", "", "%INSTALL_DIR%"),
      uninstallEntry("DisplayName", "", "Tolvar"),
      uninstallEntry("DisplayVersion", "", "%GLOBAL_VERSION%"),
      uninstallEntry("DisplayIcon", "", bootstrapper),
      uninstallEntry("Publisher", "", "Norvane SA"),
      uninstallEntry("UninstallString", "", "\"" + bootstrapper + "\" --uninstall"),
      uninstallEntry("URLInfoAbout", "", "",
                     link("https://www.norvane.ch/fr/tolvar", "https://www.norvane.ch/de/tolvar")),
      uninstallEntry("URLUpdateInfo", "", "",
                     link("https://www.norvane.ch/fr/telechargements",
                          "https://www.norvane.ch/de/downloads")),
      uninstallEntry("HelpLink", "", "",
                     link("https://www.norvane.ch/fr/support/faq",
                          "https://www.norvane.ch/de/support/faq")),
  };
}

// Resolves the language only; %INSTALL_DIR% and the like remain until setRegistryEntries expands
// them.
std::vector<model::RegistryEntry> getUninstallRegistryEntries(std::string_view locale) {
  return model::ResolveLocalizedRegistryEntries(getUninstallUnlocalizedRegistryEntries(), locale);
}

}  // namespace tolvar::module
