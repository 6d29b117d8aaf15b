#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "common/localization/localization.h"
#include "common/module/module_fixture.h"
#include "common/module/prerequisites.h"
#include "base/clock.h"
#include "common/utils/processes.h"
#include "common/utils/registry.h"

namespace tolvar::module {
namespace {

namespace fs = std::filesystem;
using localization::Localization;

// The helper's arguments and the conditions both use this key, so a value stored by one run is
// what the next run's condition reads.
constexpr const char* kKey = "SOFTWARE\\Vendor\\Runtime";

// One row of the exit code table. With Unset as the error the code is a success and `restart` is
// compared; otherwise the error kind is compared and `text` must occur in its message.
struct MSICase {
  int64_t code;
  bool restart;
  Localization error;  // Unset: success
  std::string text;    // part of the rendered message
};

TEST(ParseResultTest, TablesOfExitCodes) {
  // A plain TEST has no fixture to load the texts, and the messages below are rendered from them.
  localization::InitializeLocalizedTexts("en-us");
  // Of the successes only 3010 asks for a restart; 1641 does not. Negative codes are read as
  // unsigned 32-bit values: -2146697191 + 4294967296 = 2148270105, which is 0x800C0019, so both
  // spellings give the same error, and -1 is shown as 4294967295. The last row, 4294967301, must
  // not be cut down to its low 32 bits, which would show 5.
  const std::vector<MSICase> cases = {
      {0, false, Localization::Unset, ""},
      {1603, false, Localization::Unset, ""},
      {1613, false, Localization::Unset, ""},
      {1625, false, Localization::Unset, ""},
      {1637, false, Localization::Unset, ""},
      {1638, false, Localization::Unset, ""},
      {1640, false, Localization::Unset, ""},
      {1641, false, Localization::Unset, ""},
      {1643, false, Localization::Unset, ""},
      {3010, true, Localization::Unset, ""},
      {1602, false, Localization::ComponentInterrupted, "setup.exe"},
      {1604, false, Localization::ComponentFatalError, "setup.exe"},
      {1618, false, Localization::ComponentOtherInstallation, "setup.exe"},
      {1642, false, Localization::ComponentSystemTooOld, "setup.exe"},
      {1644, false, Localization::ComponentMissingPermissions, "setup.exe"},
      {0x80090327LL, false, Localization::ComponentFatalError, "setup.exe"},
      {0x800C0019LL, false, Localization::ComponentWrongDateTime, "setup.exe"},
      // Negative 32-bit codes, as a 64-bit value with their sign.
      {-2146697191LL, false, Localization::ComponentWrongDateTime, "setup.exe"},
      {-2146893017LL, false, Localization::ComponentFatalError, "setup.exe"},
      {-1, false, Localization::ComponentFatalErrorCode, "4294967295"},
      {5100, false, Localization::ComponentFatalErrorCode, "5100"},
      {1, false, Localization::ComponentFatalErrorCode, "1"},
      // Below the sign-extension threshold a 64-bit code stays whole.
      {0x0000000100000005LL, false, Localization::ComponentFatalErrorCode, "4294967301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto result = parseMSIResult(c.code, "setup.exe");
    if (c.error == Localization::Unset) {
      // The check has to stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, c.restart);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(localization::IsStratockErrorCode(result.error(), c.error));
      EXPECT_NE(result.error().message().find(c.text), std::string::npos)
          << result.error().message();
    }
  }
  // The Windows table alone does not know the installer codes.
  auto direct = parseWindowsResult(3010, "x.exe");
  // The same 3010 that parseMSIResult accepts with a restart is an error here, so its success has
  // to be decided before this table is asked.
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(localization::IsStratockErrorCode(direct.error(),
                                                Localization::ComponentFatalErrorCode));
}

class PrerequisitesTest : public testing::ModuleTest {
 protected:
  // The base set-up comes first: it makes the fresh machine and the latest folder that the copy
  // goes into.
  void SetUp() override {
    ModuleTest::SetUp();
    // A copy, as the package holds it: a link out of the series is never run.
    fs::copy_file(TOLVAR_TEST_PREREQ, InLatest("prereq/runtime.exe"));
  }

  // A prerequisite whose installer stores `installs` under the key and ends with `code`.
  static model::Prerequisite Prereq(const std::string& type, long long code,
                                    std::optional<uint64_t> minValue, uint64_t installs = 0,
                                    bool use32 = false) {
    // Prereq("vcredist", 3010, 5, 7, true) gives the arguments 3010, HKLM, the key, Release, 7 and
    // 32, and the condition that Release in the 32-bit view is at least 5.
    model::Prerequisite p;
    p.InstallerPath = "prereq/runtime.exe";
    p.Type = type;
    std::vector<std::string> args = {std::to_string(code)};
    // Zero means that nothing is stored. The helper then gets the exit code alone, as it accepts
    // either that or the complete set of registry arguments.
    if (installs != 0) {
      args.insert(args.end(), {"HKLM", kKey, "Release", std::to_string(installs)});
      if (use32) args.push_back("32");
    }
    p.InstallerArgs = args;
    // Without a minimum the list stays present but empty, which counts as nothing to install.
    p.Conditions = std::vector<model::PrerequisiteCondition>{};
    // The condition has to look in the same registry view the installer writes to, or a finished
    // installation would not be recognised. The long root name here and HKLM in the arguments mean
    // the same root.
    if (minValue) p.Conditions->push_back({"HKEY_LOCAL_MACHINE", kKey, "Release", use32, *minValue});
    return p;
  }
  static model::InstallationConfig With(std::vector<model::Prerequisite> list) {
    model::InstallationConfig config;
    config.Prerequisites = std::move(list);
    return config;
  }
  // For log lines that end in a reason the test does not fix; LogHas compares whole lines.
  bool LogStartsWith(const std::string& prefix) const {
    for (const auto& line : LogLines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
};

TEST_F(PrerequisitesTest, InstalledOnceThenSkipped) {
  // The installer asks for a restart and records itself in the 32-bit view.
  auto config = With({Prereq("vcredist", 3010, 5, 7, true)});
  std::vector<float> progress;
  // The key is still empty, so the minimum of 5 is not met: the installer runs, stores 7 and its
  // 3010 becomes the result true.
  EXPECT_TRUE(InstallPrerequisites([&](float f) { progress.push_back(f); }, config, logger_));
  EXPECT_TRUE(LogHas("Installing VCRedist prerequisite with prereq/runtime.exe installer"));
  EXPECT_TRUE(LogHas("VCRedist installer returned the code 3010"));
  EXPECT_EQ(progress.back(), 1.0f);
  // The last argument selects the 32-bit view, where the installer was told to write.
  auto stored = utils::GetRegistryIntegerValue("HKLM", kKey, "Release", true);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, 7u);

  ClearLog();
  // Now 7 meets the minimum of 5. The installer would end with 3010 again, so the result false and
  // the logged code 0 show that it was not started.
  EXPECT_FALSE(InstallPrerequisites({}, config, logger_));
  EXPECT_TRUE(LogHas("VCRedist installer returned the code 0"));
}

TEST_F(PrerequisitesTest, NotRunWhenConditionsHoldOrThereAreNone) {
  // Read as unsigned, 0xFFFFFFFF is above the minimum.
  ASSERT_TRUE(utils::SetRegistryValue("HKLM", kKey, "Release", "DWORD", true, "4294967295",
                                      false, false, logger_));
  // Both installers would fail if they ran.
  EXPECT_FALSE(InstallPrerequisites(
      {}, With({Prereq("netfull", 1602, 1), Prereq("vcredist", 1602, std::nullopt)}), logger_));
  // A skipped prerequisite is logged with the code 0. Had an installer run, the line would show
  // 1602. The first is skipped because 4294967295 is at least 1, the second because its condition
  // list is empty.
  EXPECT_TRUE(LogHas("NetFull installer returned the code 0"));
  EXPECT_TRUE(LogHas("VCRedist installer returned the code 0"));
  EXPECT_FALSE(LogStartsWith("Could not install prerequisite"));
}

TEST_F(PrerequisitesTest, ExitCodesOfRealRuns) {
  struct Case {
    std::string type;
    long long code;
    bool restart;
    std::string failure;  // start of the failure's log line; empty: none
  };
  // The log line starts with the path as configured, while the localized messages that follow name
  // only the file, runtime.exe.
  const std::string could = "Could not install prerequisite prereq/runtime.exe: ";
  // The code 5100 depends on the type: netfull has a text of its own for it, vcredist reports it
  // as a general fatal code.
  const std::vector<Case> cases = {
      {"netfull", 3010, true, ""},
      {"netfull", 1641, false, ""},
      {"netfull", 5100, false, could + "cannot install prerequisite: system requirements unmet"},
      {"vcredist", 5100, false,
       could + localization::RenderLocalization(Localization::ComponentFatalErrorCode,
                                                {std::string("runtime.exe"), std::string("5100")})},
      {"vcredist", -2146697191LL, false,
       could + localization::RenderLocalization(Localization::ComponentWrongDateTime,
                                                {std::string("runtime.exe")})},
      {"vcredist", 1618, false,
       could + localization::RenderLocalization(Localization::ComponentOtherInstallation,
                                                {std::string("runtime.exe")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.code));
    // Earlier cases may have logged a failure, which would spoil the check that a success logs
    // none.
    ClearLog();
    // A condition that never holds, so the installer runs every time.
    EXPECT_EQ(InstallPrerequisites({}, With({Prereq(c.type, c.code, 1)}), logger_), c.restart);
    // The code is logged with its sign, so -2146697191 appears as such although the error lookup
    // reads it as unsigned.
    EXPECT_TRUE(LogHas((c.type == "netfull" ? "NetFull" : "VCRedist") +
                       std::string(" installer returned the code ") + std::to_string(c.code)));
    if (c.failure.empty()) {
      EXPECT_FALSE(LogStartsWith("Could not install prerequisite"));
    } else {
      EXPECT_TRUE(LogHas(c.failure));
    }
  }
}

// An installer that never ends holds the run no longer than the time limit: it is then
// ended, and logged as the prerequisite's failure.
TEST_F(PrerequisitesTest, AnInstallerThatDoesNotEndIsEndedAtTheTimeLimit) {
  auto hung = Prereq("vcredist", 0, 1);
  hung.InstallerArgs = std::vector<std::string>{"hang"};
  ScopedFakeClock clock;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(InstallPrerequisites({}, With({hung}), logger_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_GE(clock.clock().Slept(), std::chrono::milliseconds(kPrerequisiteTimeLimitMs));
  const std::string installer = InLatest("prereq/runtime.exe");
  EXPECT_TRUE(LogHas("Could not install prerequisite prereq/runtime.exe: " + installer +
                     " did not end within 30 minutes: it has been ended"));
  auto running = GetAllRunningProcesses(true);
  ASSERT_TRUE(running) << running.error().message();
  for (const auto& process : *running) EXPECT_NE(process.Path, installer);
}

TEST_F(PrerequisitesTest, UnknownTypeAndMissingInstallerDoNotStopTheOthers) {
  // Types are matched with their case: "NetFull" is refused while "netfull" runs. The true result
  // can therefore only come from the third entry.
  auto missing = Prereq("vcredist", 0, 1);
  missing.InstallerPath = "prereq/absent.exe";
  std::vector<float> progress;
  EXPECT_TRUE(InstallPrerequisites([&](float f) { progress.push_back(f); },
                                   With({Prereq("NetFull", 3010, 1), missing,
                                         Prereq("netfull", 3010, 1)}),
                                   logger_));
  EXPECT_TRUE(LogHas("Prerequisite type NetFull unsupported"));
  EXPECT_TRUE(LogStartsWith("Could not install prerequisite prereq/absent.exe: "));
  EXPECT_TRUE(LogHas("NetFull installer returned the code 3010"));
  // The first entry has a working installer and the same exit code, so a second line would mean
  // that the unsupported type was run.
  EXPECT_EQ(LogCount("NetFull installer returned the code 3010"), 1);
  // Entries that fail or are refused still move the progress on by a third.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_FLOAT_EQ(progress[0], 1.0f / 3);
  EXPECT_FLOAT_EQ(progress[1], 2.0f / 3);
  EXPECT_FLOAT_EQ(progress[2], 1.0f);
}

// Installer paths as a package writes them: with backslashes the installer runs; a path out
// of the series, by its text or through a link of the image, is never run.
TEST_F(PrerequisitesTest, InstallerPathsRunOnlyInsideTheSeries) {
  // The link itself lies inside the series but its target does not, so a check of the path's text
  // alone would let it through.
  fs::create_symlink(TOLVAR_TEST_PREREQ, InLatest("prereq/linked.exe"));
  const std::string outside =
      fs::relative(TOLVAR_TEST_PREREQ, deployment::LatestFolder()).string();
  struct Case {
    std::string path;
    bool runs;
  };
  // The second row shows that a leading backslash counts from the series folder, not from the root
  // of the disk.
  const std::vector<Case> cases = {
      {"prereq\\runtime.exe", true},
      {"\\prereq\\runtime.exe", true},
      {outside, false},
      {"prereq\\linked.exe", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ClearLog();
    // Each installer records itself under a value of its own, which shows whether it ran.
    const std::string value = "Ran" + std::to_string(++n);
    model::Prerequisite prereq;
    prereq.InstallerPath = c.path;
    prereq.Type = "vcredist";
    // 1641 is a success without a restart, so the call returns false whether or not the installer
    // ran. Only the stored value and the log tell the two apart.
    prereq.InstallerArgs = std::vector<std::string>{"1641", "HKLM", kKey, value, "1"};
    prereq.Conditions =
        std::vector<model::PrerequisiteCondition>{{"HKEY_LOCAL_MACHINE", kKey, value, false, 1}};
    EXPECT_FALSE(InstallPrerequisites({}, With({prereq}), logger_));
    // A missing value is a successful read with an empty result, so the read is asserted first and
    // the presence of the value compared after it.
    auto stored = utils::GetRegistryIntegerValue("HKLM", kKey, value, false);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->has_value(), c.runs);
    if (c.runs) {
      EXPECT_TRUE(LogHas("VCRedist installer returned the code 1641"));
    } else {
      EXPECT_TRUE(LogStartsWith("Could not install prerequisite " + c.path + ": "));
    }
  }
}

}  // namespace
}  // namespace tolvar::module
