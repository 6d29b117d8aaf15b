/*
 * Checks the parts the installer's actions share: log file naming, the guard that turns exceptions
 * into errors, the channel named in reports, the step wrapper and the reader for config change
 * texts. The tests work on one temporary machine folder made for the whole suite, so a log written
 * by one test is still there for the next, and those that write logs use different file names. The
 * runner test also swaps an entry in the process-wide workflow table and must put the old table
 * back before it ends.
 */
#include "installer/frame/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "common/localization/localization.h"
#include "installer/install/install.h"
#include "installer/uninstall/uninstall.h"
#include "installer/update/update.h"
#include "support/temp_machine.h"

namespace tolvar {

// Outside the anonymous namespace so that its name is exported and shows in the trace.
[[noreturn]] void FaultDeepInsideTheWorkflow() { throw std::runtime_error("index out of range"); }

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The machine is static because the suite hooks are static. It outlives the single tests, so a new
// test must not expect an empty ProgramData folder.
class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { machine = new testing::TempMachine(); }
  static void TearDownTestSuite() { delete machine; }
  static testing::TempMachine* machine;
};
testing::TempMachine* FrameTest::machine = nullptr;

// A path that can't be opened gives an empty string, so a check for "" can't tell an empty log
// from one that was never created. The stream is in text mode, and the \r\n checks below need a
// platform that leaves line ends as they are.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(FrameTest, LogFilesAreNamedPerAction) {
  std::string data = machine->path("ProgramData/Norvane/");
  // Uninstall logs go to their own folder but keep the "Install" prefix. Update logs share both
  // folder and name with install logs, so the same value gives the same path for both actions.
  EXPECT_EQ(install::getLogFilePath("X"), data + "Installations/Install X.log");
  EXPECT_EQ(uninstall::getLogFilePath("X"), data + "Uninstallations/Install X.log");
  EXPECT_EQ(update::getLogFilePath("X"), data + "Installations/Install X.log");

  // Without a value the name comes from the current time. Month and day carry no leading zero:
  // "2024-3-7 9-5-0" matches, while "2024-03-07" fails because the month must start with 1 to 9.
  std::string dated = install::getLogFilePath("");
  EXPECT_TRUE(std::regex_match(
      dated, std::regex(".*/Installations/Install \\d{4}-[1-9]\\d?-[1-9]\\d? \\d{1,2}-\\d{1,2}-\\d{1,2}\\.log")))
      << dated;
}

// A --datetime value can never lead the log out of its folder.
TEST_F(FrameTest, DateTimeValueStaysInTheLogFolder) {
  const std::string folder = machine->path("ProgramData/Norvane/Installations/");
  // Slashes and backslashes become '-', and a run of dots shrinks to one dot. "..\..\Windows\win"
  // thus turns into ".-.-Windows-win", and ".." leaves a single dot in front of ".log". Colons and
  // spaces stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"x/../../../tmp/escaped", "Install x-.-.-.-tmp-escaped.log"},
      {"..\\..\\Windows\\win", "Install .-.-Windows-win.log"},
      {"..", "Install ..log"},
      {"2024/03/07 09:05", "Install 2024-03-07 09:05.log"},
      {"v1.2...3", "Install v1.2.3.log"},
      {"/abs", "Install -abs.log"},
  };
  for (const auto& [dateTime, name] : cases) {
    EXPECT_EQ(install::getLogFilePath(dateTime), folder + name) << dateTime;
    // Asks the path library as well, so a separator left in the name would show as a different
    // parent folder. parent_path() drops the trailing slash, which is added again for the
    // comparison.
    EXPECT_EQ(std::filesystem::path(install::getLogFilePath(dateTime)).parent_path().string() + "/",
              folder)
        << dateTime;
  }
}

TEST_F(FrameTest, GuardTurnsFaultsIntoErrorsWithTheStackOfTheThrow) {
  // The function's name can only appear if the trace is taken where the exception is thrown. In a
  // catch handler the stack is already unwound and that frame is gone.
  Status fault = frame::RunGuarded([]() -> Status { FaultDeepInsideTheWorkflow(); });
  ASSERT_FALSE(fault.has_value());
  EXPECT_THAT(fault.error().message(), StartsWith("index out of range\nstacktrace: "));
  EXPECT_THAT(fault.error().message(), HasSubstr("FaultDeepInsideTheWorkflow"));

  // An int has no what(), so a fixed text takes the place of the message, still followed by the
  // trace.
  Status unknown = frame::RunGuarded([]() -> Status { throw 42; });
  EXPECT_THAT(unknown.error().message(), StartsWith("unknown fault\nstacktrace: "));

  // A returned error is no fault: it passes through unchanged and gets no trace.
  Status plain = frame::RunGuarded([]() -> Status { return Errorf("plain failure"); });
  EXPECT_EQ(plain.error().message(), "plain failure");
}

// The record goes from 1 to 2 in the workflow that returns an error, and that change stays. The
// second workflow sets 3 and throws, and the caller still sees 2.
TEST_F(FrameTest, GuardedWorkflowKeepsTheReturnedRecordButNotAFaultedOne) {
  int record = 1;
  Status failed = frame::RunGuardedWorkflow<int>(record, [](int& r) -> Status {
    r = 2;
    return Errorf("failed after changing the record");
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(record, 2);

  Status faulted = frame::RunGuardedWorkflow<int>(record, [](int& r) -> Status {
    r = 3;
    throw std::logic_error("fault");
  });
  EXPECT_FALSE(faulted.has_value());
  EXPECT_EQ(record, 2);
}

TEST_F(FrameTest, PreviewsChannelIsReportedAsPublicChannelOfPreviewsDistribution) {
  configuration::UpdaterConfig config;
  // A null config is allowed and reports an empty channel.
  EXPECT_EQ(frame::ReportedChannelOf(nullptr).channel, "");
  config.Channel = "previews";
  config.Distribution = "master";
  EXPECT_EQ(frame::ReportedChannelOf(&config).channel, "public");
  EXPECT_EQ(frame::ReportedChannelOf(&config).distribution, "previews");
  // Only "previews" is rewritten. With "beta" the configured distribution "master" shows again, so
  // the earlier calls did not alter the config.
  config.Channel = "beta";
  EXPECT_EQ(frame::ReportedChannelOf(&config).channel, "beta");
  EXPECT_EQ(frame::ReportedChannelOf(&config).distribution, "master");

  config.InstallationID = "id-1";
  model::RequestContext context = frame::ReportContext(frame::kUpdateProfile, &config, "de-ch");
  EXPECT_EQ(context.InstallationID, "id-1");
  EXPECT_TRUE(context.IsManualOperation);
  EXPECT_EQ(context.SoftwareLocale, "de-ch");
  EXPECT_FALSE(frame::ReportContext(frame::kInstallProfile, nullptr, "fr-ch").IsManualOperation);
}

TEST_F(FrameTest, StepWrapperLogsEveryStepAndPassesItOn) {
  // The expected step text is also taken from InstallingText(), so the test does not depend on its
  // wording in this language.
  localization::InitializeLocalizedTexts("en-us");
  Logger logger = Logger::FileLogger(machine->path("ProgramData/steps.log"));
  std::vector<std::string> seen;
  // The callback gets the bare text, while the log line adds "-> " in front and \r\n at the end.
  frame::StepFn step = frame::WrapStepHandler(frame::kInstallProfile, logger,
                                              [&](const std::string& text) { seen.push_back(text); });
  step("Preparing");
  step(localization::InstallingText());
  EXPECT_EQ(seen, (std::vector<std::string>{"Preparing", localization::InstallingText()}));
  std::string log = ReadFile(logger.path());
  EXPECT_THAT(log, HasSubstr("-> Preparing\r\n"));
  EXPECT_THAT(log, HasSubstr("-> " + localization::InstallingText() + "\r\n"));
}

TEST_F(FrameTest, InstallRunnerRunsTheClosingStepAfterAFailedWorkflowButNotAfterAFault) {
  options::Options options;
  options.DateTime = "closing";
  Logger logger = install::Initialize(options);
  // A copy of the whole table, put back on the last line. The checks in between use EXPECT and not
  // ASSERT, since an early return would leave the fake workflow in place for later tests.
  auto saved = install::ActionWorkflows();

  install::Function record;
  record.logger = logger;
  // This fake changes the record and then returns an error, so the test can see that the change
  // survives and that the closing lines are still logged.
  install::ActionWorkflows().install = [](const CancellationToken&, utils::Progression,
                                          const frame::StepFn&, install::Function& r) -> Status {
    r.serie = "S1";
    return Errorf("plain file error");
  };
  CancellationToken token;
  Status failed = install::installWithRecover(token, nullptr, nullptr, record);
  EXPECT_EQ(failed.error().message(), "plain file error");
  EXPECT_EQ(record.serie, "S1");
  std::string log = ReadFile(logger.path());
  EXPECT_THAT(log, HasSubstr("install updater: begin"));
  EXPECT_THAT(log, HasSubstr("Could not install tolvar updater: "));
  EXPECT_THAT(log, HasSubstr("install updater: end"));
  EXPECT_THAT(log, HasSubstr("----- STRATOCK END -----"));

  // A fresh record and a separate log keep "S1" and the first run's lines out of the second half.
  record = install::Function{};
  record.logger = Logger::FileLogger(machine->path("ProgramData/fault.log"));
  install::ActionWorkflows().install = [](const CancellationToken&, utils::Progression,
                                          const frame::StepFn&, install::Function& r) -> Status {
    r.serie = "S2";
    throw std::runtime_error("nil map");
  };
  Status faulted = install::installWithRecover(token, nullptr, nullptr, record);
  EXPECT_THAT(faulted.error().message(), StartsWith("nil map\nstacktrace: "));
  // The "S2" set before the throw is dropped, and the log lacks even the "begin" line that the
  // failed run wrote.
  EXPECT_EQ(record.serie, "");
  EXPECT_EQ(ReadFile(record.logger.path()), "");

  install::ActionWorkflows() = saved;
}

TEST_F(FrameTest, ConfigChangeTextsAreReadByFieldKind) {
  // The text is split at its first colon, so "Channel:beta:2" sets Channel to "beta:2". Names must
  // match in case, while true and false are accepted in any of the spellings tried here.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"AutoUpdateEnabled:FALSE", ""},
      {"Channel:beta:2", ""},
      {"UseStagingServer:True", ""},
      {"autoUpdateEnabled:true", "config name autoUpdateEnabled does not exist"},
      {"AutoUpdateEnabled:yes", "config value yes must be 'true' or 'false'"},
      {"Channel", "config Channel must be in the form [ConfigName]:[Value]"},
  };
  for (const auto& c : cases) {
    configuration::UpdaterConfig config;
    Status status = update::updateConfigDynamically(c.text, config);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // status that succeeded.
      EXPECT_TRUE(status.has_value()) << c.text << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value()) << c.text;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
  configuration::UpdaterConfig config;
  ASSERT_TRUE(update::updateConfigDynamically("AutoUpdateEnabled:FALSE", config).has_value());
  EXPECT_FALSE(config.AutoUpdateEnabled);
  ASSERT_TRUE(update::updateConfigDynamically("Channel:beta:2", config).has_value());
  EXPECT_EQ(config.Channel, "beta:2");
}

}  // namespace
}  // namespace tolvar
