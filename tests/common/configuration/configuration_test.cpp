/*
 * Checks how the setup and updater settings are read from the registry and written back. The tests
 * put raw values under kSetupKey, load a record, change it and save it, then look at the stored
 * names, the log or a freshly loaded record. Much depends on order: a loaded record remembers what
 * it was read as, and a save compares with that, so a value written before the load and one
 * written after it have different effects.
 */
#include "common/configuration/configuration.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/machine_test.h"
#include "common/utils/registry.h"

namespace tolvar::configuration {
namespace {

using ::testing::ElementsAre;

class ConfigurationTest : public tolvar::testing::MachineTest {
 protected:
  // The assertion needs a void function and leaves only this helper when it fails; the calling
  // test goes on.
  void PutText(std::string_view name, std::string_view text) {
    ASSERT_TRUE(utils::SetRegistryValue("HKLM", kSetupKey, name, "", true, text, false, false, {}));
  }
  // The number travels as decimal text, and the type name "DWORD" has it stored as an integer.
  void PutNumber(std::string_view name, uint32_t number) {
    ASSERT_TRUE(utils::SetRegistryValue("HKLM", kSetupKey, name, "DWORD", true,
                                        std::to_string(number), false, false, {}));
  }
  // Sorted: Windows does not define the order in which a key lists its values.
  std::vector<std::string> StoredNames() {
    auto names = utils::GetRegistryValueNames("HKLM", kSetupKey, false).value();
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ConfigurationTest, NothingStoredGivesTheDefaults) {
  configuration::Setup setup = GetInstalledSetup();
  EXPECT_EQ(setup.InstallationFolder, "");
  EXPECT_EQ(setup.Locale, "fr-ch");

  UpdaterConfig config = LoadUpdaterConfig();
  EXPECT_TRUE(config.AutoUpdateEnabled);
  EXPECT_TRUE(config.UpdatesEnabled);
  EXPECT_FALSE(config.FastForwardEnabled || config.ServerInstallation || config.UseStagingServer);
  // The fields are second, minute, hour, day, month and weekday. The hour part starts at 0, 1 or 2
  // and repeats every three hours, as in "7 42 1/3 * * *".
  EXPECT_TRUE(std::regex_match(config.AutoUpdateCronJob,
                               std::regex("([0-9]|[1-5][0-9]) ([0-9]|[1-5][0-9]) [0-2]/3 \\* \\* \\*")))
      << config.AutoUpdateCronJob;
  EXPECT_NE(config.AutoUpdateCronJob.find(" 3 "), 3u);
  // The schedule is generated, yet a loaded record and repeated calls for the defaults must agree
  // on it within one process. If each call made a new one, a save would take the schedule for a
  // change.
  UpdaterConfig expected = getDefaultConfig();
  EXPECT_EQ(config, expected);
  EXPECT_EQ(getDefaultConfig().AutoUpdateCronJob, expected.AutoUpdateCronJob);
  for (std::string* text : {&config.LastAutoUpdateTime, &config.LastUpdateCheckTime,
                            &config.LastUpdateDistribution, &config.UpdaterRestartArgs,
                            &config.Channel, &config.Distribution, &config.InstallationID}) {
    EXPECT_EQ(*text, "");
  }
}

TEST_F(ConfigurationTest, ScheduleFromDraws) {
  EXPECT_EQ(scheduleFromDraws(7, 42, 1), "7 42 1/3 * * *");
  // A minute of 3 is turned into 0, while the second and the hour are kept; the other two rows
  // show draws that pass through unchanged, up to the upper limit of 59.
  EXPECT_EQ(scheduleFromDraws(0, 3, 2), "0 0 2/3 * * *");
  EXPECT_EQ(scheduleFromDraws(59, 59, 0), "59 59 0/3 * * *");
}

TEST_F(ConfigurationTest, InstalledSetup) {
  // Only the codes DE and EN lead away from French: an empty value and the unknown "it" both give
  // "fr-ch", the same as a missing value.
  const std::pair<const char*, const char*> languages[] = {
      {"DE", "de-ch"}, {"EN", "en-us"}, {"FR", "fr-ch"}, {"", "fr-ch"}, {"it", "fr-ch"}};
  for (const auto& [stored, locale] : languages) {
    PutText("Language", stored);
    EXPECT_EQ(GetInstalledSetup().Locale, locale) << stored;
  }
  PutText("InstallDir", "");
  EXPECT_EQ(GetInstalledSetup().InstallationFolder, "");
  PutText("InstallDir", "C:/Program Files/Tolvar");
  EXPECT_EQ(GetInstalledSetup().InstallationFolder, "C:/Program Files/Tolvar");
  // A value of the wrong type is absent.
  ASSERT_TRUE(utils::DeleteRegistryValue("HKLM", kSetupKey, "Language", "", false, false, {}));
  // The text was deleted first, so this creates the value as a number instead of changing the type
  // of an existing one. Reading it must give the default, not an error.
  PutNumber("Language", 1);
  EXPECT_EQ(GetInstalledSetup().Locale, "fr-ch");
}

TEST_F(ConfigurationTest, StoredValuesAndTheirReadingRules) {
  PutNumber("ServerInstallation", 1);
  // A server installation changes the default schedule from the generated one to "@daily". The
  // next steps show that an empty text still counts as no schedule, and that a text with content
  // wins over the default.
  EXPECT_EQ(LoadUpdaterConfig().AutoUpdateCronJob, "@daily");
  PutText("AutoUpdateCronJob", "");
  EXPECT_EQ(LoadUpdaterConfig().AutoUpdateCronJob, "@daily");
  PutText("AutoUpdateCronJob", "0 0 * * * *");
  EXPECT_EQ(LoadUpdaterConfig().AutoUpdateCronJob, "0 0 * * * *");

  // Flags are stored as numbers and anything but zero is true, so 5 and 2 read as true. The zero
  // for UpdatesEnabled matters because its default is true.
  PutNumber("AutoUpdateEnabled", 5);
  PutNumber("UpdatesEnabled", 0);
  PutNumber("UseStagingServer", 2);
  PutText("UpdaterRestartArgs", "");
  PutText("Channel", "");
  PutText("Distribution", "beta");
  PutText("FastForwardEnabled", "1");     // wrong type: default
  PutNumber("InstallationID", 12);        // wrong type: default
  UpdaterConfig config = LoadUpdaterConfig();
  EXPECT_TRUE(config.AutoUpdateEnabled);
  EXPECT_FALSE(config.UpdatesEnabled);
  EXPECT_TRUE(config.UseStagingServer);
  EXPECT_TRUE(config.ServerInstallation);
  EXPECT_FALSE(config.FastForwardEnabled);
  EXPECT_EQ(config.UpdaterRestartArgs, "");
  EXPECT_EQ(config.Channel, "");
  EXPECT_EQ(config.Distribution, "beta");
  EXPECT_EQ(config.InstallationID, "");
}

TEST_F(ConfigurationTest, SaveWritesOnlyWhatDiffers) {
  UpdaterConfig config = LoadUpdaterConfig();
  // Nothing was changed since the load, so the save must leave the store and the log empty.
  ASSERT_TRUE(SaveUpdaterConfig(config, logger_));
  EXPECT_TRUE(StoredNames().empty());  // the generated schedule is not stored
  EXPECT_TRUE(LogLines().empty());

  config.AutoUpdateEnabled = false;
  ASSERT_TRUE(SaveUpdaterConfig(config, logger_));
  EXPECT_THAT(StoredNames(), ElementsAre("AutoUpdateEnabled"));
  // A flag is written as the integer 0 or 1. The false is stored because the default is true;
  // without it the next load would turn the setting on again.
  EXPECT_EQ(utils::GetRegistryIntegerValue("HKLM", kSetupKey, "AutoUpdateEnabled", false).value(), 0u);
  EXPECT_THAT(LogLines(), ElementsAre("Setting registry integer value SOFTWARE\\Norvane\\Tolvar "
                                      "Stratock\\Setup\\AutoUpdateEnabled with 0"));

  config.Channel = "beta";
  config.InstallationID = "id-1";
  config.LastAutoUpdateTime = "2026-12-01";
  config.ServerInstallation = true;
  ASSERT_TRUE(SaveUpdaterConfig(config, logger_));
  EXPECT_THAT(StoredNames(), ElementsAre("AutoUpdateEnabled", "Channel", "InstallationID",
                                         "LastAutoUpdateTime", "ServerInstallation"));
  // The unchanged generated schedule is not stored, so a server installation now reads
  // "@daily".
  UpdaterConfig loaded = LoadUpdaterConfig();
  EXPECT_EQ(loaded.AutoUpdateCronJob, "@daily");
  // The schedule is the one field expected to differ, so it is copied over before the whole
  // records are compared; any other field lost on the way would show up here.
  loaded.AutoUpdateCronJob = config.AutoUpdateCronJob;
  EXPECT_EQ(loaded, config);
}

// Others (the updater service, tolvar-reg, another engine) write the same values while a
// run holds its record: a save writes only what the run changed, so their values stay.
TEST_F(ConfigurationTest, SaveKeepsWhatOthersWroteMeanwhile) {
  PutText("Channel", "stable");
  UpdaterConfig config = LoadUpdaterConfig();
  // These writes must come after the load. The record still holds "stable", an empty check time
  // and updates enabled, and a save that wrote all its fields would put those back.
  PutText("Channel", "beta");                         // another engine
  PutText("LastUpdateCheckTime", "2026-12-15 10:00");  // the updater service
  PutNumber("UpdatesEnabled", 0);

  config.AutoUpdateEnabled = false;
  ASSERT_TRUE(SaveUpdaterConfig(config, logger_));
  // One log line proves that one value was written; the three values from outside were not even
  // rewritten with the same content.
  EXPECT_THAT(LogLines(), ElementsAre("Setting registry integer value SOFTWARE\\Norvane\\Tolvar "
                                      "Stratock\\Setup\\AutoUpdateEnabled with 0"));
  UpdaterConfig stored = LoadUpdaterConfig();
  EXPECT_FALSE(stored.AutoUpdateEnabled);
  EXPECT_EQ(stored.Channel, "beta");
  EXPECT_EQ(stored.LastUpdateCheckTime, "2026-12-15 10:00");
  EXPECT_FALSE(stored.UpdatesEnabled);

  // What the run saved is its new starting point: a value written over it afterwards
  // stays when the run saves another change.
  PutNumber("AutoUpdateEnabled", 1);
  config.Distribution = "previews";
  ASSERT_TRUE(SaveUpdaterConfig(config, logger_));
  stored = LoadUpdaterConfig();
  // The record still says false, but that was saved before and is no longer a change, so the 1
  // written from outside survives while Distribution is stored.
  EXPECT_TRUE(stored.AutoUpdateEnabled);
  EXPECT_EQ(stored.Distribution, "previews");
  EXPECT_EQ(stored.Channel, "beta");

  // The value the run read is no change of the run's; another one is.
  config.Channel = "stable";
  ASSERT_TRUE(SaveUpdaterConfig(config, logger_));
  // The record was loaded with "stable", so assigning "stable" again changes nothing and the other
  // engine's "beta" stays. "nightly" differs from what was loaded and replaces it.
  EXPECT_EQ(getStringConfigKey("Channel"), "beta");
  config.Channel = "nightly";
  ASSERT_TRUE(SaveUpdaterConfig(config, logger_));
  EXPECT_EQ(getStringConfigKey("Channel"), "nightly");

  // A record that was never loaded is the caller's whole: what differs is written.
  UpdaterConfig fresh = getDefaultConfig();
  fresh.AutoUpdateCronJob = stored.AutoUpdateCronJob;
  ASSERT_TRUE(SaveUpdaterConfig(fresh, logger_));
  stored = LoadUpdaterConfig();
  // The fresh record has no loaded state to compare with, so its empty Channel replaces "nightly"
  // and its true replaces the stored 0 of UpdatesEnabled.
  EXPECT_EQ(stored.Channel, "");
  EXPECT_TRUE(stored.UpdatesEnabled);
}

// An uninstall that emptied the store while this run waited for the installation lock: the
// run installs the suite again, so its record is written whole, not only its own changes.
TEST_F(ConfigurationTest, SaveWritesTheWholeRecordWhenTheStoreWasEmptiedMeanwhile) {
  PutText("Channel", "public");
  PutText("InstallationID", "0b6c1a52-41d4-4d8e-9a3e-1f2e3d4c5b6a");
  UpdaterConfig config = LoadUpdaterConfig();
  // The key goes after the load and the record is not touched afterwards. Writing only changes
  // would therefore store nothing, and the channel and the installation ID would be lost.
  ASSERT_TRUE(utils::DeleteRegistryKey("HKLM", kSetupKey, false, {}));

  ASSERT_TRUE(SaveUpdaterConfig(config, logger_));
  UpdaterConfig stored = LoadUpdaterConfig();
  EXPECT_EQ(stored.Channel, "public");
  EXPECT_EQ(stored.InstallationID, "0b6c1a52-41d4-4d8e-9a3e-1f2e3d4c5b6a");
}

TEST_F(ConfigurationTest, SaveStopsAtTheFirstFailingWrite) {
  // A number where a text belongs reads as absent but cannot be overwritten as text.
  PutNumber("LastUpdateDistribution", 1);
  UpdaterConfig config = LoadUpdaterConfig();
  config.LastAutoUpdateTime = "earlier";
  config.LastUpdateDistribution = "beta";
  config.Channel = "later";
  // The save follows the order of the field table: LastAutoUpdateTime comes before the failing
  // LastUpdateDistribution, and Channel after it. The first is therefore stored and stays, since
  // nothing is rolled back, and Channel is never tried.
  auto status = SaveUpdaterConfig(config, logger_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "cannot set value for key LastUpdateDistribution: cannot get registry string value "
            "SOFTWARE\\Norvane\\Tolvar Stratock\\Setup\\LastUpdateDistribution: unexpected key value type");
  EXPECT_EQ(getStringConfigKey("LastAutoUpdateTime"), "earlier");
  // std::nullopt means that the value is absent, which an empty text would not show.
  EXPECT_EQ(getStringConfigKey("Channel"), std::nullopt);
}

TEST_F(ConfigurationTest, FieldTableNamesEveryField) {
  std::vector<std::string> names;
  for (const auto& field : UpdaterConfigFields()) names.emplace_back(field.name);
  // The order counts as well as the names, because saving goes through the table in this order and
  // the test of the failing write relies on it. A new field needs its place here too.
  EXPECT_THAT(names, ElementsAre("AutoUpdateEnabled", "AutoUpdateCronJob", "LastAutoUpdateTime",
                                 "FastForwardEnabled", "LastUpdateCheckTime",
                                 "LastUpdateDistribution", "UpdaterRestartArgs", "UpdatesEnabled",
                                 "ServerInstallation", "Channel", "Distribution", "InstallationID",
                                 "UseStagingServer"));
  UpdaterConfig config;
  const UpdaterConfigField* channel = FindUpdaterConfigField("Channel");
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->kind, ConfigFieldKind::Text);
  // The entry holds a pointer to a member, not to a value, so one table serves every record. The
  // kind tells which of the pointers to use: textMember for Text, boolMember for Bool.
  config.*channel->textMember = "beta";
  EXPECT_EQ(config.Channel, "beta");
  const UpdaterConfigField* flag = FindUpdaterConfigField("UseStagingServer");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->kind, ConfigFieldKind::Bool);
  config.*flag->boolMember = true;
  EXPECT_TRUE(config.UseStagingServer);
  // Names are matched with their exact case, and an unknown name gives a null pointer that the
  // caller has to test for.
  EXPECT_EQ(FindUpdaterConfigField("channel"), nullptr);
}

}  // namespace
}  // namespace tolvar::configuration
