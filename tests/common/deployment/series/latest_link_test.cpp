/*
 * Checks how the `latest` link is made and replaced, and how a scheduled repair task covers the
 * moment when no link exists. The tests lay out series with the fixture, call EnsureLatestLink or
 * the task functions, then read the link, the task file and the log back.
 * SetLatestLinkInterruption plants a callback that runs in the middle of a replacement, where a
 * test can look around or stop the run. That callback is shared state: the fixture clears it in
 * TearDown, and a test that needs an undisturbed second run clears it earlier.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/deployment/repair_task.h"
#include "platform/machine.h"
#include "platform/tasks.h"
#include "series_fixture.h"

namespace tolvar::deployment {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class LatestLinkTest : public SeriesTest {
 protected:
  // The task counts as registered when this file exists below the machine's root, so the tests
  // need no scheduler connection to ask.
  std::string TaskFile() const { return root_ + "/Windows/System32/Tasks/TolvarUpdaterTaskRepare"; }
  bool TaskRegistered() const { return Present(TaskFile()); }
  // Gives the stored target text without resolving it, so comparing it with a full path also
  // proves that the link is absolute. Throws when `latest` is missing or is no link.
  std::string LinkTarget() const { return fs::read_symlink(Product("latest")).string(); }
};

TEST_F(LatestLinkTest, OnAFreshMachineTheLinkIsMadeWithoutTheRepairTask) {
  MakeSerie("S1");
  bool replaced = false;
  // The callback belongs to the replacement of an existing link. With no link to replace it must
  // not run, so `replaced` stays false.
  SetLatestLinkInterruption([&] {
    replaced = true;
    return Ok();
  });
  ASSERT_TRUE(EnsureLatestLink(Product("S1"), logger_));
  EXPECT_TRUE(fs::is_symlink(Product("latest")));
  EXPECT_EQ(LinkTarget(), Product("S1"));
  EXPECT_FALSE(replaced);
  EXPECT_FALSE(TaskRegistered());
  EXPECT_FALSE(IsLatestBroken());
  EXPECT_THAT(LogLines(), ElementsAre("Ensuring latest link"));

  // A relative target would be read from the product folder's point of view, or dangle.
  fs::remove(Product("latest"));
  Status relative = EnsureLatestLink("S1", logger_);
  ASSERT_FALSE(relative);
  EXPECT_THAT(relative.error().message(), HasSubstr("must be an absolute path"));
  EXPECT_FALSE(Present(Product("latest")));
}

TEST_F(LatestLinkTest, ReplacementIsGuardedByTheRepairTaskWhileNoLinkExists) {
  MakeSerie("S1");
  MakeSerie("S2");
  fs::create_directory_symlink(Product("S1"), Product("latest"));
  // The leftover is a plain file, on which read_symlink throws. The check in the callback can
  // therefore pass only if the old link has really taken this name.
  WriteFile(Product("latest.old"), "a leftover of an older run");

  bool guarded = false;
  // Starting from false, `guarded` also catches a callback that never ran. Returning Ok lets the
  // replacement carry on to its end.
  SetLatestLinkInterruption([&] {
    // The moment the repair task exists for: the old link moved away, no new one yet.
    guarded = TaskRegistered() && IsLatestBroken() &&
              fs::read_symlink(Product("latest.old")) == Product("S1");
    return Ok();
  });
  ASSERT_TRUE(EnsureLatestLink(Product("S2"), logger_));
  EXPECT_TRUE(guarded);
  EXPECT_EQ(LinkTarget(), Product("S2"));
  EXPECT_FALSE(Present(Product("latest.old")));
  EXPECT_FALSE(TaskRegistered());
  // Only the link is replaced: the series it used to point to keeps its content.
  EXPECT_TRUE(fs::exists(Product("S1/stratock/tolvar-update.exe")));
  EXPECT_THAT(LogLines(), ElementsAre("Ensuring latest link"));
}

TEST_F(LatestLinkTest, InterruptedReplacementLeavesTheTaskAndABrokenLatestThatTheNextRunMends) {
  for (int i = 1; i <= 4; ++i) MakeSerie(fmt::format("S{}", i));
  fs::create_directory_symlink(Product("S3"), Product("latest"));
  // An error from the callback ends EnsureLatestLink at that point. It is handed back unchanged
  // and nothing is rolled back, which leaves the disk as a stopped engine would.
  SetLatestLinkInterruption([] { return Status(Errorf("engine stopped")); });

  Status result = EnsureLatestLink(Product("S4"), logger_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "engine stopped");
  EXPECT_TRUE(TaskRegistered());
  EXPECT_TRUE(IsLatestBroken());
  EXPECT_FALSE(Present(Product("latest")));

  // Every series may be needed to repair from: none is removed.
  UseProcessesOutside();
  // With a sound `latest`, four series would shrink to the two highest, S3 and S4. The long
  // process list rules out running programs as the reason why S1 and S2 stay.
  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_EQ(Sorted(*AllSeries()), (std::vector<int64_t>{1, 2, 3, 4}));

  // Without this the second run would stop at the same point as the first.
  SetLatestLinkInterruption({});
  // This run starts with no `latest`, only `latest.old` and the registered task, and has to clear
  // both.
  ASSERT_TRUE(EnsureLatestLink(Product("S4"), logger_));
  EXPECT_EQ(LinkTarget(), Product("S4"));
  EXPECT_FALSE(Present(Product("latest.old")));
  EXPECT_FALSE(IsLatestBroken());
  // Nothing is left to repair: the task left by the interrupted run is gone.
  EXPECT_FALSE(TaskRegistered());
}

TEST_F(LatestLinkTest, AnUnavailableSchedulerIsLoggedAndTheLinkIsStillReplaced) {
  ASSERT_TRUE(platform::SetMachineSetting(root_, "task-scheduler", "unavailable"));
  MakeSerie("S1");
  MakeSerie("S2");
  fs::create_directory_symlink(Product("S1"), Product("latest"));

  ASSERT_TRUE(EnsureLatestLink(Product("S2"), logger_));
  EXPECT_EQ(LinkTarget(), Product("S2"));
  EXPECT_FALSE(Present(Product("latest.old")));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Ensuring latest link");
  EXPECT_THAT(lines[1], StartsWith("could not connect to task scheduler: "));
  // The scheduler is needed twice, to register the task and to remove it again. Each attempt logs
  // the same failure, and neither stops the replacement.
  EXPECT_EQ(lines[2], lines[1]);
}

TEST_F(LatestLinkTest, TheRepairTaskHoldsEveryItemOfItsDefinition) {
  ensureRepareScheduledTask(logger_);
  ensureRepareScheduledTask(logger_);  // replaces: still one task
  auto service = platform::TaskService::Connect();
  ASSERT_TRUE(service);
  auto task = service->GetTask("\\TolvarUpdaterTaskRepare");
  ASSERT_TRUE(task) << task.error().message();
  auto xml = task->Xml();
  ASSERT_TRUE(xml) << xml.error().message();
  size_t tasks = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/Windows/System32/Tasks")) {
    // Adds 1 for a file and 0 for a folder, so folders below Tasks don't count as tasks.
    tasks += entry.is_regular_file();
  }
  EXPECT_EQ(tasks, 1u);

  // The registration moment, and the same moment as every trigger's start boundary.
  auto dateAt = xml->find("<Date>");
  ASSERT_NE(dateAt, std::string::npos);
  // Skips the 6 characters of the tag and takes the 19 of the moment: 10 for the day, 1 for the T
  // and 8 for the time.
  const std::string date = xml->substr(dateAt + 6, 19);
  EXPECT_THAT(date, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));

  // Each item is matched as plain text. The trigger items include line breaks and indentation, so
  // a change in the layout of the XML fails here as well.
  const std::vector<std::string> items = {
      "<Author>Norvane SA</Author>",
      "<Version>1.4.10.2414</Version>",
      "<Description>Ensure any TolvarUpdaterService update is repared in case there is a problem "
      "during the process.</Description>",
      "<URI>\\TolvarUpdaterTaskRepare</URI>",
      "<UserId>SYSTEM</UserId>",
      "<LogonType>S4U</LogonType>",
      "<RunLevel>HighestAvailable</RunLevel>",
      "<Command>" + BootstrapperPath() + "</Command>",
      "<Arguments>--repare --silence</Arguments>",
      "<WorkingDirectory>" + product_ + "</WorkingDirectory>",
      "<BootTrigger>\n      <StartBoundary>" + date + "</StartBoundary>\n      <Enabled>true</Enabled>\n    </BootTrigger>",
      "<LogonTrigger>\n      <StartBoundary>" + date + "</StartBoundary>\n      <Enabled>true</Enabled>\n    </LogonTrigger>",
      "<RegistrationTrigger>\n      <StartBoundary>" + date +
          "</StartBoundary>\n      <Enabled>true</Enabled>\n      <Delay>PT30S</Delay>\n    </RegistrationTrigger>",
      "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
      "<Task version=\"1.2\"",  // compatibility V2
      "<AllowStartOnDemand>true</AllowStartOnDemand>",
      "<AllowHardTerminate>true</AllowHardTerminate>",
      "<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>",
      "<StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>",
      "<Enabled>true</Enabled>\n    <Hidden>false</Hidden>",
      "<ExecutionTimeLimit>PT72H</ExecutionTimeLimit>",
      "<Duration>PT10M</Duration>",
      "<WaitTimeout>PT1H</WaitTimeout>",
      "<StopOnIdleEnd>true</StopOnIdleEnd>",
      "<RestartOnIdle>false</RestartOnIdle>",
      "<Priority>7</Priority>",
      "<RunOnlyIfIdle>false</RunOnlyIfIdle>",
      "<RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>",
      "<StartWhenAvailable>false</StartWhenAvailable>",
      "<WakeToRun>false</WakeToRun>",
  };
  for (const std::string& item : items) EXPECT_THAT(*xml, HasSubstr(item));
  // One action, three triggers, in the order boot, logon, registration; no restart on failure.
  EXPECT_EQ(xml->find("<Exec>"), xml->rfind("<Exec>"));
  // A missing text would give npos, the largest position, and could pass as the later one. The
  // items above already require all three triggers.
  EXPECT_LT(xml->find("<BootTrigger>"), xml->find("<LogonTrigger>"));
  EXPECT_LT(xml->find("<LogonTrigger>"), xml->find("<RegistrationTrigger>"));
  EXPECT_THAT(*xml, ::testing::Not(HasSubstr("RestartOnFailure")));
  EXPECT_TRUE(LogLines().empty());

  removeScheduledTask(logger_);
  EXPECT_FALSE(Present(task->File()));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(LatestLinkTest, RemovingAMissingTaskLogsOnlyThatItCannotBeFound) {
  removeScheduledTask(logger_);
  auto lines = LogLines();
  // Removal looks the task up first, and a failed lookup ends it with this one line instead of an
  // error for the caller.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("could not get registered TolvarUpdaterTaskRepare scheduled task: "));
}

TEST_F(LatestLinkTest, AFaultInsideTheSchedulerClientIsLoggedWithItsStackTrace) {
  // The wrapper must catch the exception itself: if it escaped, the test would end here.
  taskSchedulerSafeAction([](const Logger&) { throw std::runtime_error("scheduler client broke"); },
                          logger_);
  auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "error during taskscheduler action: scheduler client broke");
  EXPECT_THAT(lines[1], StartsWith("stacktrace: "));
  // Searches the whole log because the function's name may stand in any frame of the trace, which
  // spans several lines.
  EXPECT_THAT(ReadAll(logPath_), HasSubstr("taskSchedulerSafeAction"));
}

}  // namespace
}  // namespace tolvar::deployment
