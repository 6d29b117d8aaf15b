// The suite's stored settings under the product key: the installed setup and the updater
// configuration shared with the updater service. Reads never fail: a missing or unreadable
// value (wrong type included) means its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/model/model.h"
#include "common/utils/logger.h"

namespace tolvar::configuration {

// The product key below HKLM (native view); also the STRATOCK_KEY placeholder.
inline constexpr std::string_view kProductKey = "SOFTWARE\\Norvane\\Tolvar Stratock";
// The subkey of the product key that holds every value of this package.
inline constexpr std::string_view kSetupKey = "SOFTWARE\\Norvane\\Tolvar Stratock\\Setup";
inline constexpr std::string_view kRootName = "HKLM";

struct Setup {
  std::string InstallationFolder;
  model::Locale Locale = std::string(model::kDefaultLocale);
};

// The values of the updater configuration.
struct UpdaterConfigValues {
  bool AutoUpdateEnabled = true;
  std::string AutoUpdateCronJob;
  std::string LastAutoUpdateTime;
  bool FastForwardEnabled = false;
  std::string LastUpdateCheckTime;
  std::string LastUpdateDistribution;
  std::string UpdaterRestartArgs;
  bool UpdatesEnabled = true;
  bool ServerInstallation = false;
  std::string Channel;
  std::string Distribution;
  std::string InstallationID;
  bool UseStagingServer = false;

  bool operator==(const UpdaterConfigValues&) const = default;
};

// The updater configuration as one run holds it. The updater service and other engines
// write the same values while the run goes on, so the run remembers what it read: a save
// writes only what the run itself changed since, and leaves everything else to its writers.
struct UpdaterConfig : UpdaterConfigValues {
  // The values as this run last read or saved them; none for a record that was not loaded.
  std::optional<UpdaterConfigValues> loaded;

  // Compares the values only.
  bool operator==(const UpdaterConfig& other) const {
    return static_cast<const UpdaterConfigValues&>(*this) ==
           static_cast<const UpdaterConfigValues&>(other);
  }
};

enum class ConfigFieldKind { Bool, Text, Integer };

// One field of UpdaterConfig: its name (also the registry value's name) and kind, with the
// member of that kind. Integer is for fields stored as DWORD numbers (none today).
struct UpdaterConfigField {
  std::string_view name;
  ConfigFieldKind kind;
  bool UpdaterConfigValues::*boolMember = nullptr;
  std::string UpdaterConfigValues::*textMember = nullptr;
  int64_t UpdaterConfigValues::*intMember = nullptr;
  // A stored empty text counts as present (otherwise it means the default).
  bool emptyIsValue = false;
};

// The fields in record order.
const std::vector<UpdaterConfigField>& UpdaterConfigFields();
// The field with exactly that name (case-sensitive), or null.
const UpdaterConfigField* FindUpdaterConfigField(std::string_view name);

// "InstallDir" and "Language" of the Setup subkey.
Setup GetInstalledSetup();

// The stored updater configuration, defaults for what is missing; remembers what it read.
UpdaterConfig LoadUpdaterConfig();
// Writes each field that this run changed since it loaded the record (every field, for a
// record that was not loaded) and that differs from what LoadUpdaterConfig gives now; stops
// at the first failing write with "cannot set value for key <name>: <error>". What is in
// the store afterwards becomes the record's new starting point.
Status SaveUpdaterConfig(UpdaterConfig& config, const Logger& logger);

// The defaults, with the schedule generated once per process.
UpdaterConfig getDefaultConfig();
// "S M H/3 * * *" from the three draws; minute 3 becomes 0.
std::string scheduleFromDraws(int second, int minute, int hourOffset);

// The highest release serial that a successful install accepted, kept per channel (for
// packages) and per tool, as decimal text in the values "ReleaseSerial:<channel>" and
// "ToolReleaseSerial:<tool>" of the Setup subkey. None when nothing was stored (or the value
// does not read as a number).
enum class ReleaseScope { Channel, Tool };
std::string ReleaseSerialValueName(ReleaseScope scope, std::string_view name);
std::optional<uint64_t> GetAcceptedReleaseSerial(ReleaseScope scope, std::string_view name);
// Stores `serial` unless the stored one is as high already (the record never goes down);
// whether it was written.
Result<bool> SaveAcceptedReleaseSerial(ReleaseScope scope, std::string_view name, uint64_t serial,
                                       const Logger& logger);

std::optional<uint64_t> getIntConfigKey(std::string_view name);
std::optional<std::string> getStringConfigKey(std::string_view name);
Status setIntConfigKey(std::string_view name, bool flag, const Logger& logger);
Status setStringConfigKey(std::string_view name, std::string_view text, const Logger& logger);

}  // namespace tolvar::configuration
