/*
 * Keeps the product's settings as registry values under one subkey, reached through a table that
 * pairs each updater value name with a member pointer. Loading starts from the defaults, overlays
 * what is stored and keeps a snapshot in the record; saving compares the record with that snapshot
 * and with a fresh load, so other writers' changes survive. Accepted release serials sit beside
 * these values as decimal text, outside the table, and are only ever raised.
 */
#include "common/configuration/configuration.h"

#include <charconv>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "common/utils/registry.h"

namespace tolvar::configuration {

namespace {

using U = UpdaterConfigValues;

UpdaterConfigField BoolField(std::string_view name, bool U::*member) {
  return {name, ConfigFieldKind::Bool, member};
}
// Members are filled by position: the two nulls are boolMember and intMember, so reordering
// UpdaterConfigField would break this initializer.
UpdaterConfigField TextField(std::string_view name, std::string U::*member,
                             bool emptyIsValue = false) {
  return {name, ConfigFieldKind::Text, nullptr, member, nullptr, emptyIsValue};
}

// The order in which changed values are written.
constexpr std::string_view kSaveOrder[] = {
    "LastAutoUpdateTime", "LastUpdateCheckTime", "LastUpdateDistribution", "FastForwardEnabled",
    "UpdaterRestartArgs", "AutoUpdateEnabled",   "AutoUpdateCronJob",      "UpdatesEnabled",
    "ServerInstallation", "Channel",             "Distribution",           "InstallationID",
    "UseStagingServer",
};

std::string GenerateSchedule() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::mt19937_64 generator(static_cast<uint64_t>(nanos));
  const int second = std::uniform_int_distribution<int>(0, 59)(generator);
  const int minute = std::uniform_int_distribution<int>(0, 59)(generator);
  // An offset of 0 to 2 covers every start of a three-hour cycle; draws 12, 40 and 1 give "12 40
  // 1/3 * * *".
  const int hour = std::uniform_int_distribution<int>(0, 2)(generator);
  return scheduleFromDraws(second, minute, hour);
}

}  // namespace

// Built once and never changed, so pointers to its entries stay valid. A field added here must
// also be named in kSaveOrder, or it is loaded but never saved.
const std::vector<UpdaterConfigField>& UpdaterConfigFields() {
  static const std::vector<UpdaterConfigField> kFields = {
      BoolField("AutoUpdateEnabled", &U::AutoUpdateEnabled),
      TextField("AutoUpdateCronJob", &U::AutoUpdateCronJob),
      TextField("LastAutoUpdateTime", &U::LastAutoUpdateTime),
      BoolField("FastForwardEnabled", &U::FastForwardEnabled),
      TextField("LastUpdateCheckTime", &U::LastUpdateCheckTime),
      TextField("LastUpdateDistribution", &U::LastUpdateDistribution),
      TextField("UpdaterRestartArgs", &U::UpdaterRestartArgs, /*emptyIsValue=*/true),
      BoolField("UpdatesEnabled", &U::UpdatesEnabled),
      BoolField("ServerInstallation", &U::ServerInstallation),
      TextField("Channel", &U::Channel),
      TextField("Distribution", &U::Distribution),
      TextField("InstallationID", &U::InstallationID),
      BoolField("UseStagingServer", &U::UseStagingServer),
  };
  return kFields;
}

const UpdaterConfigField* FindUpdaterConfigField(std::string_view name) {
  for (const auto& field : UpdaterConfigFields()) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// A failed read and a missing value both come back as nullopt, so callers fall back to the default
// without learning which it was.
std::optional<uint64_t> getIntConfigKey(std::string_view name) {
  auto value = utils::GetRegistryIntegerValue(kRootName, kSetupKey, name, false);
  return value ? *value : std::nullopt;
}

std::optional<std::string> getStringConfigKey(std::string_view name) {
  auto value = utils::GetRegistryStringValue(kRootName, kSetupKey, name, false);
  return value ? *value : std::nullopt;
}

Status setIntConfigKey(std::string_view name, bool flag, const Logger& logger) {
  return utils::SetRegistryValue(kRootName, kSetupKey, name, "DWORD", true, flag ? "1" : "0",
                                 false, false, logger);
}

Status setStringConfigKey(std::string_view name, std::string_view text, const Logger& logger) {
  return utils::SetRegistryValue(kRootName, kSetupKey, name, "REG_SZ", true, text, false, false,
                                 logger);
}

namespace {

// An empty stored text counts as stored here, even where loading ignores it. Values outside the
// table, such as the install folder and release serials, do not count.
bool anyFieldStored() {
  for (const auto& field : UpdaterConfigFields()) {
    const bool stored = field.kind == ConfigFieldKind::Text ? getStringConfigKey(field.name).has_value()
                                                            : getIntConfigKey(field.name).has_value();
    if (stored) return true;
  }
  return false;
}

}  // namespace

std::string ReleaseSerialValueName(ReleaseScope scope, std::string_view name) {
  return fmt::format("{}:{}", scope == ReleaseScope::Channel ? "ReleaseSerial" : "ToolReleaseSerial",
                     name);
}

std::optional<uint64_t> GetAcceptedReleaseSerial(ReleaseScope scope, std::string_view name) {
  auto text = getStringConfigKey(ReleaseSerialValueName(scope, name));
  if (!text || text->empty()) return std::nullopt;
  uint64_t serial = 0;
  auto [end, failure] = std::from_chars(text->data(), text->data() + text->size(), serial);
  // The whole text must be a number: "12a" stops early, "-1" does not parse and a value beyond 64
  // bits is out of range, and each reads as no serial.
  if (failure != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return serial;
}

Result<bool> SaveAcceptedReleaseSerial(ReleaseScope scope, std::string_view name, uint64_t serial,
                                       const Logger& logger) {
  // With 7 stored, saving 7 or 5 returns false and writes nothing, while 8 is written. With no
  // readable serial, any number is written, even 0.
  if (auto stored = GetAcceptedReleaseSerial(scope, name); stored && *stored >= serial) return false;
  const std::string valueName = ReleaseSerialValueName(scope, name);
  Status saved = setStringConfigKey(valueName, std::to_string(serial), logger);
  if (!saved) return Wrapf(saved.error(), "cannot set value for key {}: {}", valueName, saved.error());
  return true;
}

Setup GetInstalledSetup() {
  Setup setup;
  if (auto folder = getStringConfigKey("InstallDir")) setup.InstallationFolder = *folder;
  if (auto language = getStringConfigKey("Language")) setup.Locale = model::ParseLocale(*language);
  return setup;
}

std::string scheduleFromDraws(int second, int minute, int hourOffset) {
  if (minute == 3) minute = 0;
  return fmt::format("{} {} {}/3 * * *", second, minute, hourOffset);
}

UpdaterConfig getDefaultConfig() {
  // Every call must return the same schedule: saving loads the defaults again, and a new draw
  // would make an untouched schedule look changed.
  static const std::string kSchedule = GenerateSchedule();
  UpdaterConfig config;
  config.AutoUpdateCronJob = kSchedule;
  return config;
}

UpdaterConfig LoadUpdaterConfig() {
  UpdaterConfig config = getDefaultConfig();
  for (const auto& field : UpdaterConfigFields()) {
    switch (field.kind) {
      case ConfigFieldKind::Bool:
        if (auto number = getIntConfigKey(field.name)) config.*field.boolMember = *number != 0;
        break;
      case ConfigFieldKind::Integer:
        if (auto number = getIntConfigKey(field.name)) {
          config.*field.intMember = static_cast<int64_t>(*number);
        }
        break;
      case ConfigFieldKind::Text:
        // ServerInstallation comes later in the table, so it is not known yet at this point.
        if (field.textMember == &U::AutoUpdateCronJob) break;  // depends on the mode, below
        if (auto text = getStringConfigKey(field.name); text && (field.emptyIsValue || !text->empty())) {
          config.*field.textMember = *text;
        }
        break;
    }
  }
  // A stored schedule wins in either mode; without one, a server installation gets "@daily" and
  // others keep the generated schedule.
  if (auto cron = getStringConfigKey("AutoUpdateCronJob"); cron && !cron->empty()) {
    config.AutoUpdateCronJob = *cron;
  } else if (config.ServerInstallation) {
    config.AutoUpdateCronJob = "@daily";
  }
  // Taken last, so the snapshot also holds the defaults and the schedule chosen above. Otherwise
  // the next save would take them for changes made by this run.
  config.loaded = static_cast<const UpdaterConfigValues&>(config);
  return config;
}

Status SaveUpdaterConfig(UpdaterConfig& config, const Logger& logger) {
  const UpdaterConfig stored = LoadUpdaterConfig();
  // A record that was never loaded, or whose store was emptied meanwhile (an uninstall that
  // ran while this run waited for the installation lock): all of it is the caller's.
  if (!config.loaded || !anyFieldStored()) {
    // Starting from the store's present state makes every differing value count as changed. With
    // the old snapshot, a loaded Channel would look untouched and stay missing from an emptied
    // store.
    config.loaded = static_cast<const UpdaterConfigValues&>(stored);
  }
  UpdaterConfigValues& loaded = *config.loaded;
  for (std::string_view name : kSaveOrder) {
    // Dereferenced unchecked, so each name in kSaveOrder must match a table entry exactly.
    const UpdaterConfigField& field = *FindUpdaterConfigField(name);
    Status status = Ok();
    switch (field.kind) {
      case ConfigFieldKind::Bool: {
        const bool value = config.*field.boolMember;
        // If Channel was loaded as "a" and another writer stored "b", a run still holding "a"
        // skips it and "b" stays; the same test guards every kind.
        if (value == loaded.*field.boolMember) continue;
        // When the store already holds the new value, the write is skipped but the snapshot still
        // moves forward.
        if (value != stored.*field.boolMember) status = setIntConfigKey(name, value, logger);
        if (status) loaded.*field.boolMember = value;
        break;
      }
      case ConfigFieldKind::Integer: {
        const int64_t value = config.*field.intMember;
        if (value == loaded.*field.intMember) continue;
        if (value != stored.*field.intMember) {
          status = utils::SetRegistryValue(kRootName, kSetupKey, name, "DWORD", true,
                                           std::to_string(value), false, false, logger);
        }
        if (status) loaded.*field.intMember = value;
        break;
      }
      case ConfigFieldKind::Text: {
        const std::string& value = config.*field.textMember;
        if (value == loaded.*field.textMember) continue;
        if (value != stored.*field.textMember) status = setStringConfigKey(name, value, logger);
        if (status) loaded.*field.textMember = value;
        break;
      }
    }
    // Fields saved before the failure keep their new snapshot, while the failed and later ones
    // still differ from it, so another save of the same record tries them again.
    if (!status) return Wrapf(status.error(), "cannot set value for key {}: {}", name, status.error());
  }
  return Ok();
}

}  // namespace tolvar::configuration
