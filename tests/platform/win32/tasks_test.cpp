// The Task Scheduler on the Win32 backend: a definition registered as the shared XML
// document, replaced, read back from the scheduler, stopped and deleted by its path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/tasks.h"
#include "support/windows_test.h"

namespace tolvar::platform {
namespace {

using tolvar::testing::UnderWine;
using tolvar::testing::WineNote;

// The leading backslash makes this a full path in the scheduler's root folder. The first test also
// expects the same text inside the <URI> element, so the two must change together.
constexpr const char* kPath = "\\TolvarBackendTestTask";

// Starts from the service's blank definition and fills in only what the test sets. The execution
// time limit and the priority are left alone, so the PT72H and 7 checked later are values the test
// never chose.
TaskDefinition RepairLikeDefinition(const TaskService& service) {
  TaskDefinition definition = service.NewTask();
  definition.registrationInfo = {"Norvane SA", "1.4.10.2414", "Repairs a test suite",
                                 "2026-12-15T08:30:00"};
  // The highest run level set here is what the stored XML must show as HighestAvailable.
  definition.principal = {"SYSTEM", TASK_LOGON_S4U, TASK_RUNLEVEL_HIGHEST};
  definition.actions.push_back(
      {"C:\\Program Files\\Tolvar\\stratock\\tolvar-boot.exe", "--repare --silence",
       "C:\\Program Files\\Tolvar"});
  definition.triggers.push_back({TASK_TRIGGER_BOOT, "2026-12-15T08:30:00", true, ""});
  definition.triggers.push_back({TASK_TRIGGER_LOGON, "2026-12-15T08:30:00", true, ""});
  // Only this trigger has a delay: PT30S is the ISO 8601 duration for 30 seconds, and the other
  // two pass an empty string. The single <Delay> element checked below therefore comes from this
  // line.
  definition.triggers.push_back({TASK_TRIGGER_REGISTRATION, "2026-12-15T08:30:00", true, "PT30S"});
  definition.settings.multipleInstances = TASK_INSTANCES_IGNORE_NEW;
  return definition;
}

// A plain substring search, not an XML parse: a part matches only if the tag, text and closing tag
// stand together exactly as written, without attributes or white space between them.
bool Has(const std::string& xml, const std::string& part) { return xml.find(part) != std::string::npos; }

// The steps build on one another through the one task at kPath: it must be registered before it
// can be read, and the last checks need it to be deleted.
TEST(Win32TasksTest, RegisteredReplacedReadBackStoppedAndDeleted) {
  auto service = TaskService::Connect();
  ASSERT_TRUE(service) << service.error().message();
  const TaskDefinition definition = RepairLikeDefinition(*service);
  // The second registration replaces the first.
  for (int i = 0; i < 2; ++i) {
    // Both rounds use the same path and definition, so the second shows that an existing task is
    // not an error.
    auto registered = service->RegisterTaskDefinition(kPath, definition);
    ASSERT_TRUE(registered) << registered.error().message();
    EXPECT_EQ(registered->Path(), kPath);
  }

  auto task = service->GetTask(kPath);
  ASSERT_TRUE(task) << task.error().message();
  // The XML comes from the task fetched by path, not from the local definition, so the checks see
  // what the scheduler stored.
  auto xml = task->Xml();
  ASSERT_TRUE(xml) << xml.error().message();
  // What every scheduler keeps: the registration info and the settings.
  for (const std::string part :
       {"<Author>Norvane SA</Author>", "<Version>1.4.10.2414</Version>",
        "<Description>Repairs a test suite</Description>", "<URI>\\TolvarBackendTestTask</URI>",
        "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
        "<ExecutionTimeLimit>PT72H</ExecutionTimeLimit>", "<Priority>7</Priority>"}) {
    EXPECT_TRUE(Has(*xml, part)) << part << " missing from\n" << *xml;
  }
  // What makes the task run: triggers, the program, the principal.
  const std::vector<std::string> running = {
      "<BootTrigger>", "<LogonTrigger>", "<RegistrationTrigger>", "<Delay>PT30S</Delay>",
      "<Command>C:\\Program Files\\Tolvar\\stratock\\tolvar-boot.exe</Command>",
      "<Arguments>--repare --silence</Arguments>",
      "<WorkingDirectory>C:\\Program Files\\Tolvar</WorkingDirectory>",
      "<RunLevel>HighestAvailable</RunLevel>"};
  // The parts are required to be absent under Wine instead of being skipped, so a Wine that starts
  // to store them fails here and shows that this branch is out of date.
  if (UnderWine()) {
    WineNote("the scheduler stores the task without its triggers, action and principal");
    for (const std::string& part : running) EXPECT_FALSE(Has(*xml, part)) << part << " in\n" << *xml;
  } else {
    for (const std::string& part : running) EXPECT_TRUE(Has(*xml, part)) << part << " missing from\n" << *xml;
  }

  // The test never runs the task itself, yet on Windows Stop must still succeed.
  Status stopped = task->Stop();
  if (UnderWine()) {
    WineNote("IRegisteredTask::Stop is not implemented (E_NOTIMPL)");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().OSCode(), kENotImpl) << stopped.error().message();
  } else {
    EXPECT_TRUE(stopped) << stopped.error().message();
  }

  ASSERT_TRUE(service->DeleteTask(kPath));
  // Deletion is checked twice: the lookup no longer finds the task, and a second delete reports
  // the missing task instead of succeeding quietly.
  auto gone = service->GetTask(kPath);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().OSCode(), kErrorFileNotFound) << gone.error().message();
  Status again = service->DeleteTask(kPath);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().OSCode(), kErrorFileNotFound);
  // A path below a folder that does not exist is a missing task too.
  auto nested = service->GetTask("\\NoSuchFolder\\Task");
  // The same code as for a missing task, so a caller needs just one check for both cases.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().OSCode(), kErrorFileNotFound);
}

TEST(Win32TasksTest, InvalidPathsAndAnUnavailableSchedulerAreRefused) {
  auto service = TaskService::Connect();
  ASSERT_TRUE(service) << service.error().message();
  // In turn: no leading backslash, the root folder without a name, a parent step, an empty
  // component and a trailing backslash. Registration and lookup must both refuse each one with the
  // same code.
  for (const std::string path : {"NoBackslash", "\\", "\\a\\..\\b", "\\a\\\\b", "\\trailing\\"}) {
    auto registered = service->RegisterTaskDefinition(path, service->NewTask());
    ASSERT_FALSE(registered) << path;
    EXPECT_EQ(registered.error().OSCode(), kErrorInvalidName) << path;
    EXPECT_EQ(service->GetTask(path).error().OSCode(), kErrorInvalidName) << path;
  }

  // The test setting stands for a stopped scheduler service.
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "task-scheduler", "unavailable"));
  auto unavailable = TaskService::Connect();
  // The setting is cleared before the result is examined, because a failed ASSERT leaves the test
  // at once and would keep the scheduler unavailable for whatever runs next.
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "task-scheduler", ""));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().OSCode(), kSchedEServiceNotRunning);
  EXPECT_EQ(unavailable.error().message(), "The Task Scheduler service is not running.");
  // Connecting again shows that clearing the setting took effect.
  EXPECT_TRUE(TaskService::Connect());
}

}  // namespace
}  // namespace tolvar::platform
