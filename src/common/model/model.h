// The package metadata records (install.json, manifest.json), the machine description, the
// request context and placeholders, with their JSON form.
//
// Every record's JSON form comes from its field table (JsonFields below): keys exactly as the
// members are named, in member order. Lists, maps and localized words that may be absent are
// std::optional so that absent is written as null and told apart from empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/model/json_fields.h"

namespace tolvar::model {

// "fr-ch", "de-ch" or "en-us".
using Locale = std::string;
inline constexpr std::string_view kLocaleFrench = "fr-ch";
inline constexpr std::string_view kLocaleGerman = "de-ch";
inline constexpr std::string_view kLocaleEnglish = "en-us";
// The locale used wherever none (or an unknown one) is given.
inline constexpr std::string_view kDefaultLocale = kLocaleFrench;

// A localized text: locale -> text.
using Word = std::map<Locale, std::string>;
// The text of `word` for `locale`; empty when the word or that locale is missing.
std::string WordText(const std::optional<Word>& word, std::string_view locale);

using Version = std::string;
using OS = std::string;
using Architecture = std::string;
using PrerequisiteType = std::string;

// Placeholder name (without the percent signs, case-sensitive) -> replacement text.
using Placeholders = std::map<std::string, std::string>;

using StringList = std::optional<std::vector<std::string>>;
using StringMap = std::optional<std::map<std::string, std::string>>;

struct RegistryEntry {
  std::string Root;
  std::string KeyName;
  std::string ValueName;
  std::string Type;
  bool Overwrite = false;
  bool Remove = false;
  bool Backup = false;
  bool Use32BitsKey = false;
  std::string Value;
  std::optional<Word> LocalizedValue;

  bool operator==(const RegistryEntry&) const = default;
};

struct Module {
  std::string Name;
  std::optional<Word> DisplayName;
  model::Version Version;
  StringList TerminationDependencies;
  std::string ExecutablePath;
  bool DesktopShortcut = false;
  bool StartMenuShortcut = false;
  std::optional<std::vector<RegistryEntry>> Registry;

  bool operator==(const Module&) const = default;
};

struct PrerequisiteCondition {
  std::string Root;
  std::string KeyName;
  std::string ValueName;
  bool Use32BitsKey = false;
  uint64_t MinValue = 0;

  bool operator==(const PrerequisiteCondition&) const = default;
};

struct Prerequisite {
  std::string InstallerPath;
  PrerequisiteType Type;
  StringList InstallerArgs;
  std::optional<std::vector<PrerequisiteCondition>> Conditions;
  std::string AdditionalInfo;

  bool operator==(const Prerequisite&) const = default;
};

struct Font {
  std::string Name;
  std::string FilePath;

  bool operator==(const Font&) const = default;
};

struct CustomScript {
  std::string ExecutablePath;
  StringList ExecutableArgs;
  StringMap Environment;
  bool IsConsole = false;
  bool RunAsUser = false;
  bool RunAsync = false;
  bool ForceRunSync = false;

  bool operator==(const CustomScript&) const = default;
};

struct Relocation {
  std::string Src;
  std::string Dest;
  std::string Filter;

  bool operator==(const Relocation&) const = default;
};

struct SpecialFolders {
  std::string Stubs;

  bool operator==(const SpecialFolders&) const = default;
};

// The content of install.json.
struct InstallationConfig {
  std::optional<std::vector<Prerequisite>> Prerequisites;
  std::optional<std::vector<Font>> Fonts;
  std::optional<std::vector<Module>> Modules;
  std::optional<std::vector<RegistryEntry>> Registry;
  CustomScript AfterInstall;
  CustomScript AfterUpdate;
  CustomScript PreSetEnvironment;
  CustomScript PostSetEnvironment;
  CustomScript PreUnsetEnvironment;
  CustomScript PostUnsetEnvironment;
  std::optional<std::vector<Relocation>> Relocations;
  model::SpecialFolders SpecialFolders;

  bool operator==(const InstallationConfig&) const = default;
};

struct DistributionMetadata {
  std::string Name;
  std::optional<Word> DisplayName;
  std::optional<Word> Description;
  std::string FastForwardsFrom;
  bool Available = false;
  bool Public = false;

  bool operator==(const DistributionMetadata&) const = default;
};

struct ModuleSummary {
  std::string Name;
  std::optional<Word> DisplayName;
  model::Version Version;

  bool operator==(const ModuleSummary&) const = default;
};

// The content of manifest.json (and of the manifest in the server's package response).
struct Manifest {
  std::string PackageFormatVersion;
  std::string PackageVersion;
  std::string PackageOsMinVersionGE;
  std::string PackageOsMaxVersionLT;
  DistributionMetadata Distribution;
  std::string ReleaseDate;
  uint64_t SizeOnDisk = 0;
  std::optional<std::vector<ModuleSummary>> Modules;

  bool operator==(const Manifest&) const = default;
};

struct MachineInfo {
  model::OS OS;
  std::string Version;
  model::Architecture Architecture;

  bool operator==(const MachineInfo&) const = default;
};

// Sent with every server request.
struct RequestContext {
  std::string Product;
  std::string Distribution;
  std::string Channel;
  std::string InstallationID;
  bool IsServerInstallation = false;
  bool IsManualOperation = false;
  std::string SoftwareName;
  std::string SoftwareVersion;
  Locale SoftwareLocale;

  bool operator==(const RequestContext&) const = default;
};

// ---- field tables ----

constexpr auto JsonFields(std::type_identity<RegistryEntry>) {
  using R = RegistryEntry;
  return json::Fields<R>("RegistryEntry", json::Field("Root", &R::Root),
                         json::Field("KeyName", &R::KeyName),
                         json::Field("ValueName", &R::ValueName), json::Field("Type", &R::Type),
                         json::Field("Overwrite", &R::Overwrite),
                         json::Field("Remove", &R::Remove), json::Field("Backup", &R::Backup),
                         json::Field("Use32BitsKey", &R::Use32BitsKey),
                         json::Field("Value", &R::Value),
                         json::Field("LocalizedValue", &R::LocalizedValue));
}

constexpr auto JsonFields(std::type_identity<Module>) {
  using R = Module;
  return json::Fields<R>(
      "Module", json::Field("Name", &R::Name), json::Field("DisplayName", &R::DisplayName),
      json::Field("Version", &R::Version),
      json::Field("TerminationDependencies", &R::TerminationDependencies),
      json::Field("ExecutablePath", &R::ExecutablePath),
      json::Field("DesktopShortcut", &R::DesktopShortcut),
      json::Field("StartMenuShortcut", &R::StartMenuShortcut),
      json::Field("Registry", &R::Registry));
}

constexpr auto JsonFields(std::type_identity<PrerequisiteCondition>) {
  using R = PrerequisiteCondition;
  return json::Fields<R>("PrerequisiteCondition", json::Field("Root", &R::Root),
                         json::Field("KeyName", &R::KeyName),
                         json::Field("ValueName", &R::ValueName),
                         json::Field("Use32BitsKey", &R::Use32BitsKey),
                         json::Field("MinValue", &R::MinValue));
}

constexpr auto JsonFields(std::type_identity<Prerequisite>) {
  using R = Prerequisite;
  return json::Fields<R>("Prerequisite", json::Field("InstallerPath", &R::InstallerPath),
                         json::Field("Type", &R::Type),
                         json::Field("InstallerArgs", &R::InstallerArgs),
                         json::Field("Conditions", &R::Conditions),
                         json::Field("AdditionalInfo", &R::AdditionalInfo));
}

constexpr auto JsonFields(std::type_identity<Font>) {
  using R = Font;
  return json::Fields<R>("Font", json::Field("Name", &R::Name),
                         json::Field("FilePath", &R::FilePath));
}

constexpr auto JsonFields(std::type_identity<CustomScript>) {
  using R = CustomScript;
  return json::Fields<R>("CustomScript", json::Field("ExecutablePath", &R::ExecutablePath),
                         json::Field("ExecutableArgs", &R::ExecutableArgs),
                         json::Field("Environment", &R::Environment),
                         json::Field("IsConsole", &R::IsConsole),
                         json::Field("RunAsUser", &R::RunAsUser),
                         json::Field("RunAsync", &R::RunAsync),
                         json::Field("ForceRunSync", &R::ForceRunSync));
}

constexpr auto JsonFields(std::type_identity<Relocation>) {
  using R = Relocation;
  return json::Fields<R>("Relocation", json::Field("Src", &R::Src), json::Field("Dest", &R::Dest),
                         json::Field("Filter", &R::Filter));
}

constexpr auto JsonFields(std::type_identity<SpecialFolders>) {
  return json::Fields<SpecialFolders>("SpecialFolders",
                                      json::Field("Stubs", &SpecialFolders::Stubs));
}

constexpr auto JsonFields(std::type_identity<InstallationConfig>) {
  using R = InstallationConfig;
  return json::Fields<R>(
      "InstallationConfig", json::Field("Prerequisites", &R::Prerequisites),
      json::Field("Fonts", &R::Fonts), json::Field("Modules", &R::Modules),
      json::Field("Registry", &R::Registry), json::Field("AfterInstall", &R::AfterInstall),
      json::Field("AfterUpdate", &R::AfterUpdate),
      json::Field("PreSetEnvironment", &R::PreSetEnvironment),
      json::Field("PostSetEnvironment", &R::PostSetEnvironment),
      json::Field("PreUnsetEnvironment", &R::PreUnsetEnvironment),
      json::Field("PostUnsetEnvironment", &R::PostUnsetEnvironment),
      json::Field("Relocations", &R::Relocations),
      json::Field("SpecialFolders", &R::SpecialFolders));
}

constexpr auto JsonFields(std::type_identity<DistributionMetadata>) {
  using R = DistributionMetadata;
  return json::Fields<R>("DistributionMetadata", json::Field("Name", &R::Name),
                         json::Field("DisplayName", &R::DisplayName),
                         json::Field("Description", &R::Description),
                         json::Field("FastForwardsFrom", &R::FastForwardsFrom),
                         json::Field("Available", &R::Available),
                         json::Field("Public", &R::Public));
}

constexpr auto JsonFields(std::type_identity<ModuleSummary>) {
  using R = ModuleSummary;
  return json::Fields<R>("ModuleSummary", json::Field("Name", &R::Name),
                         json::Field("DisplayName", &R::DisplayName),
                         json::Field("Version", &R::Version));
}

constexpr auto JsonFields(std::type_identity<Manifest>) {
  using R = Manifest;
  return json::Fields<R>(
      "Manifest", json::Field("PackageFormatVersion", &R::PackageFormatVersion),
      json::Field("PackageVersion", &R::PackageVersion),
      json::Field("PackageOsMinVersionGE", &R::PackageOsMinVersionGE),
      json::Field("PackageOsMaxVersionLT", &R::PackageOsMaxVersionLT),
      json::Field("Distribution", &R::Distribution), json::Field("ReleaseDate", &R::ReleaseDate),
      json::Field("SizeOnDisk", &R::SizeOnDisk), json::Field("Modules", &R::Modules));
}

constexpr auto JsonFields(std::type_identity<MachineInfo>) {
  using R = MachineInfo;
  return json::Fields<R>("MachineInfo", json::Field("OS", &R::OS),
                         json::Field("Version", &R::Version),
                         json::Field("Architecture", &R::Architecture));
}

constexpr auto JsonFields(std::type_identity<RequestContext>) {
  using R = RequestContext;
  return json::Fields<R>(
      "RequestContext", json::Field("Product", &R::Product),
      json::Field("Distribution", &R::Distribution), json::Field("Channel", &R::Channel),
      json::Field("InstallationID", &R::InstallationID),
      json::Field("IsServerInstallation", &R::IsServerInstallation),
      json::Field("IsManualOperation", &R::IsManualOperation),
      json::Field("SoftwareName", &R::SoftwareName),
      json::Field("SoftwareVersion", &R::SoftwareVersion),
      json::Field("SoftwareLocale", &R::SoftwareLocale));
}

// ---- loaders ----

// Decodes install.json / manifest.json; invalid JSON or a wrong type fails as a whole.
Result<InstallationConfig> LoadInstallationConfig(std::string_view bytes);
Result<Manifest> LoadManifest(std::string_view bytes);
// Their JSON text (compact), every field in order.
std::string MarshalInstallationConfig(const InstallationConfig& config);
std::string MarshalManifest(const Manifest& manifest);

// ---- operations ----

// Free text -> "fr-ch", "de-ch" or "en-us" ("fr-ch" when nothing fits).
Locale ParseLocale(std::string_view text);
// "de-ch" -> "DE", "en-us" -> "EN", anything else -> "FR".
std::string LocaleToLanguage(std::string_view locale);
// The module's display name for the locale (empty when missing).
std::string GetModuleName(const Module& module, std::string_view locale);
// Paths that a package writes (a module's executable, a font, an installer, a relocation's
// source, a script, the stubs folder) are relative to the series and use backslashes, the
// Windows form, or slashes.
//
// The package path with the separators of this platform.
std::string NativePackagePath(std::string_view path);
// The one way from a package path to a path of this machine: `base` joined with it (a leading
// separator does not make it absolute), cleaned. A path that leads out of `base` is refused.
Result<std::string> PackagePath(std::string_view base, std::string_view path);
// `baseFolder` joined with the module's executable path (PackagePath).
Result<std::string> GetModulePath(std::string_view baseFolder, const Module& module);

// Every %NAME% of the map replaced by its value.
std::string ApplyPlaceholdersToValue(std::string_view value, const Placeholders& placeholders);
// A copy of `entry` with placeholders applied to Root, KeyName, ValueName and Value.
RegistryEntry ApplyPlaceholders(const Placeholders& placeholders, const RegistryEntry& entry);
// A copy of the entries in which each entry with a LocalizedValue takes its text for `locale`
// as Value.
std::vector<RegistryEntry> ResolveLocalizedRegistryEntries(const std::vector<RegistryEntry>& entries,
                                                           std::string_view locale);

// "tool-win-x86_64.exe" -> "tool.exe"; fewer than three dash-separated parts is an error.
Result<std::string> MakeFileNamePlatformIndependent(std::string_view fileName);
// The same rule on the last element of a path, joined back with its folder.
Result<std::string> MakeFilePathPlatformIndependent(std::string_view path);

}  // namespace tolvar::model
