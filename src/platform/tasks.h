// The Task Scheduler of the emulated machine, in the shape of the Task Scheduler 2.0 client:
// connect, new definition, register (create or replace), get, stop and delete.
//
// A registered task is a Task Scheduler XML document (the schema
// http://schemas.microsoft.com/windows/2004/02/mit/task), written in UTF-16LE with a byte
// order mark as Windows writes it, under the machine's Windows\System32\Tasks folder; the
// task path "\Folder\Name" is the file Tasks/Folder/Name. Nothing runs the tasks here.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/win_types.h"

namespace tolvar::platform {

// TASK_LOGON_TYPE
enum TaskLogonType : int {
  TASK_LOGON_NONE = 0,
  TASK_LOGON_PASSWORD = 1,
  TASK_LOGON_S4U = 2,
  TASK_LOGON_INTERACTIVE_TOKEN = 3,
  TASK_LOGON_GROUP = 4,
  TASK_LOGON_SERVICE_ACCOUNT = 5,
};

// TASK_RUNLEVEL_TYPE
enum TaskRunLevel : int {
  TASK_RUNLEVEL_LUA = 0,
  TASK_RUNLEVEL_HIGHEST = 1,
};

// TASK_INSTANCES_POLICY
enum TaskInstancesPolicy : int {
  TASK_INSTANCES_PARALLEL = 0,
  TASK_INSTANCES_QUEUE = 1,
  TASK_INSTANCES_IGNORE_NEW = 2,
  TASK_INSTANCES_STOP_EXISTING = 3,
};

// TASK_COMPATIBILITY
enum TaskCompatibility : int {
  TASK_COMPATIBILITY_AT = 0,
  TASK_COMPATIBILITY_V1 = 1,
  TASK_COMPATIBILITY_V2 = 2,
};

// The trigger kinds the emulation knows (TASK_TRIGGER_TYPE2 values).
enum TaskTriggerType : int {
  TASK_TRIGGER_REGISTRATION = 7,
  TASK_TRIGGER_BOOT = 8,
  TASK_TRIGGER_LOGON = 9,
};

// Times are written as the XML wants them: "2026-12-15T08:30:00" for moments and
// ISO 8601 durations ("PT30S", "PT72H") for spans; an empty text leaves the element out.
struct TaskRegistrationInfo {
  std::string author;
  std::string version;
  std::string description;
  std::string date;
};

struct TaskPrincipal {
  std::string userId;
  TaskLogonType logonType = TASK_LOGON_NONE;
  TaskRunLevel runLevel = TASK_RUNLEVEL_LUA;
};

struct TaskExecAction {
  std::string path;
  std::string arguments;
  std::string workingDirectory;
};

struct TaskTrigger {
  TaskTriggerType type = TASK_TRIGGER_BOOT;
  std::string startBoundary;
  bool enabled = true;
  std::string delay;  // boot, logon and registration triggers
};

struct TaskIdleSettings {
  std::string idleDuration = "PT10M";
  std::string waitTimeout = "PT1H";
  bool stopOnIdleEnd = true;
  bool restartOnIdle = false;
};

// The defaults are those of a new definition (ITaskService::NewTask).
struct TaskSettings {
  bool allowDemandStart = true;
  bool allowHardTerminate = true;
  TaskCompatibility compatibility = TASK_COMPATIBILITY_V2;
  bool disallowStartIfOnBatteries = true;
  bool stopIfGoingOnBatteries = true;
  bool enabled = true;
  bool hidden = false;
  std::string executionTimeLimit = "PT72H";
  TaskIdleSettings idleSettings;
  TaskInstancesPolicy multipleInstances = TASK_INSTANCES_IGNORE_NEW;
  int priority = 7;
  bool runOnlyIfIdle = false;
  bool runOnlyIfNetworkAvailable = false;
  bool startWhenAvailable = false;
  bool wakeToRun = false;
};

struct TaskDefinition {
  TaskRegistrationInfo registrationInfo;
  TaskPrincipal principal;
  std::vector<TaskExecAction> actions;
  std::vector<TaskTrigger> triggers;
  TaskSettings settings;
};

// The XML document of a definition registered at `path` (UTF-8 here; the file is UTF-16).
std::string TaskDefinitionXml(const TaskDefinition& definition, const std::string& path);

class RegisteredTask {
 public:
  RegisteredTask(std::string path, std::string file) : path_(std::move(path)), file_(std::move(file)) {}
  const std::string& Path() const { return path_; }
  // The stored document's file and its text (decoded to UTF-8).
  const std::string& File() const { return file_; }
  Result<std::string> Xml() const;
  // Stops every running instance (IRegisteredTask::Stop); error 2 when the task is gone.
  Status Stop() const;

 private:
  std::string path_;
  std::string file_;
};

// A connection to the local scheduler (ITaskService).
class TaskService {
 public:
  // Connects with the current user's credentials. Fails with SCHED_E_SERVICE_NOT_RUNNING
  // when the machine setting "task-scheduler" is "unavailable".
  static Result<TaskService> Connect();

  TaskDefinition NewTask() const { return {}; }
  // Registers the definition at `path` ("\Name" or "\Folder\Name"), replacing a task of
  // that path (TASK_CREATE_OR_UPDATE). Error 123 for an invalid path.
  Result<RegisteredTask> RegisterTaskDefinition(const std::string& path,
                                                const TaskDefinition& definition) const;
  // Error 2 when no task has that path.
  Result<RegisteredTask> GetTask(const std::string& path) const;
  // Error 2 when no task has that path.
  Status DeleteTask(const std::string& path) const;
  void Disconnect() {}

  // The folder that holds the task documents.
  const std::string& TasksFolder() const { return folder_; }

 private:
  explicit TaskService(std::string folder) : folder_(std::move(folder)) {}
  Result<std::string> fileOf(const std::string& path) const;
  std::string folder_;
};

inline constexpr DWORD kSchedEServiceNotRunning = 0x80041315;

}  // namespace tolvar::platform
