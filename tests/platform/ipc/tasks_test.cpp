/*
 * Takes scheduled tasks through their life on the file-backed scheduler: register, replace, fetch,
 * stop and delete, then the refused paths and a scheduler that is switched off.
 * TaskService::Connect comes first, and every later call goes through the service it returns or a
 * task obtained from that service. A task path such as \TolvarRepairTest corresponds to a file of
 * that name in the machine's Tasks folder, so the tests compare what the service returns with what
 * is on disk.
 */
#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/helper_process.h"
#include "platform/registry.h"
#include "platform/machine.h"

namespace tolvar::platform {
namespace {

// Builds the same definition on each call except for the description, which lets a test tell one
// registration from another. Only multipleInstances is set among the settings, so the battery,
// idle and time limit values expected in the XML do not come from here.
TaskDefinition RepairTask(const std::string& description) {
  TaskDefinition d = TaskDefinition{};
  d.registrationInfo = {"Norvane SA", "1.4.10.2414", description, "2026-12-15T08:30:00"};
  d.principal = {"SYSTEM", TASK_LOGON_S4U, TASK_RUNLEVEL_HIGHEST};
  d.actions.push_back({"/opt/tolvar/stratock/tolvar-boot.exe", "--repare --silence", "/opt/tolvar"});
  d.triggers.push_back({TASK_TRIGGER_BOOT, "2026-12-15T08:30:00", true, ""});
  d.triggers.push_back({TASK_TRIGGER_LOGON, "2026-12-15T08:30:00", true, ""});
  // This is the one trigger with a delay, PT30S being thirty seconds. The boot trigger has an
  // empty delay, and its expected XML closes right after Enabled, so an empty delay must write no
  // element.
  d.triggers.push_back({TASK_TRIGGER_REGISTRATION, "2026-12-15T08:30:00", true, "PT30S"});
  d.settings.multipleInstances = TASK_INSTANCES_IGNORE_NEW;
  return d;
}

TEST(Tasks, RegisterReplaceGetStopDelete) {
  auto service = TaskService::Connect();
  ASSERT_TRUE(service.has_value()) << service.error().message();
  const std::string tasks = MachineRoot() + "/Windows/System32/Tasks";
  EXPECT_EQ(service->TasksFolder(), tasks);

  auto first = service->RegisterTaskDefinition("\\TolvarRepairTest", RepairTask("first"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Registering the same path again must replace the task without an error. The characters &, <
  // and > in the new description show that text is escaped in the XML.
  auto second = service->RegisterTaskDefinition("\\TolvarRepairTest", RepairTask("second & <last>"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->File(), tasks + "/TolvarRepairTest");
  size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(tasks)) files += entry.path().filename() == "TolvarRepairTest";
  EXPECT_EQ(files, 1u);

  // UTF-16LE with a byte order mark, as Windows writes task documents.
  const std::string raw = testing::ReadFile(second->File());
  ASSERT_GE(raw.size(), 4u);
  // The length 4 is needed because the expected text ends in a zero byte, the high half of '<' in
  // UTF-16LE. Without it the string would stop after three bytes.
  EXPECT_EQ(raw.substr(0, 4), std::string("\xFF\xFE<\0", 4));

  auto got = service->GetTask("\\TolvarRepairTest");
  ASSERT_TRUE(got.has_value());
  auto xml = got->Xml();
  ASSERT_TRUE(xml.has_value());
  // Several fragments span lines and include the indentation, so a change in the writer's layout
  // fails here even when the XML means the same.
  for (const char* fragment : {
           "<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">",
           "<Author>Norvane SA</Author>", "<Version>1.4.10.2414</Version>",
           "<Description>second &amp; &lt;last&gt;</Description>", "<URI>\\TolvarRepairTest</URI>",
           "<BootTrigger>\n      <StartBoundary>2026-12-15T08:30:00</StartBoundary>\n      <Enabled>true</Enabled>\n    </BootTrigger>",
           "<LogonTrigger>", "<Delay>PT30S</Delay>\n    </RegistrationTrigger>",
           "<UserId>SYSTEM</UserId>\n      <LogonType>S4U</LogonType>\n      <RunLevel>HighestAvailable</RunLevel>",
           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
           "<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>",
           "<Duration>PT10M</Duration>", "<WaitTimeout>PT1H</WaitTimeout>",
           "<ExecutionTimeLimit>PT72H</ExecutionTimeLimit>", "<Priority>7</Priority>",
           "<Command>/opt/tolvar/stratock/tolvar-boot.exe</Command>",
           "<Arguments>--repare --silence</Arguments>", "<WorkingDirectory>/opt/tolvar</WorkingDirectory>"}) {
    EXPECT_NE(xml->find(fragment), std::string::npos) << fragment << "\nin:\n" << *xml;
  }
  // The word stood only in the replaced description, so finding it would mean that the old
  // registration is still there. No other field of RepairTask may contain it.
  EXPECT_EQ(xml->find("first"), std::string::npos);

  EXPECT_TRUE(got->Stop().has_value());
  ASSERT_TRUE(service->DeleteTask("\\TolvarRepairTest").has_value());
  EXPECT_FALSE(std::filesystem::exists(tasks + "/TolvarRepairTest"));
  EXPECT_EQ(service->GetTask("\\TolvarRepairTest").error().OSCode(), kErrorFileNotFound);
  EXPECT_EQ(service->DeleteTask("\\TolvarRepairTest").error().OSCode(), kErrorFileNotFound);
  // This task object was fetched before the deletion. Stop succeeded on it earlier and must now
  // report that the file is missing.
  EXPECT_EQ(got->Stop().error().OSCode(), kErrorFileNotFound);

  auto nested = service->RegisterTaskDefinition("\\Tolvar\\Nested", RepairTask("nested"));
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->File(), tasks + "/Tolvar/Nested");
}

TEST(Tasks, InvalidPathsAreRefused) {
  auto service = TaskService::Connect();
  ASSERT_TRUE(service.has_value());
  // Each path breaks a rule for names: empty, no name, no leading backslash, parent steps, an
  // empty part, a forward slash, a trailing backslash. Taken literally, \..\..\escape would leave
  // Windows/System32/Tasks and end at Windows/escape. GetTask must also answer with an invalid
  // name, not with a missing file.
  for (const char* path : {"", "\\", "NoLeadingSlash", "\\..\\..\\escape", "\\a\\\\b", "\\a/b", "\\trailing\\"}) {
    EXPECT_EQ(service->RegisterTaskDefinition(path, RepairTask("x")).error().OSCode(), kErrorInvalidName) << path;
    EXPECT_EQ(service->GetTask(path).error().OSCode(), kErrorInvalidName) << path;
  }
}

TEST(Tasks, SchedulerUnavailableByMachineSetting) {
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "task-scheduler", "unavailable").has_value());
  auto service = TaskService::Connect();
  // The setting is cleared before the result is judged, because a failing ASSERT leaves the test
  // at once and the scheduler would stay unavailable on this machine. The last Connect shows that
  // the setting is looked up again and not remembered.
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "task-scheduler", "").has_value());
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().OSCode(), kSchedEServiceNotRunning);
  EXPECT_TRUE(TaskService::Connect().has_value());
}

}  // namespace
}  // namespace tolvar::platform
