/*
 * Builds, registers and deletes the scheduler task that runs the bootstrapper again after an
 * interrupted `latest` replacement. Registration and removal each open their own scheduler
 * connection and share only the task path. A failure in either becomes a log line, so the link
 * replacement goes on even without its task. The wrapper at the end does the same for exceptions
 * thrown by the operation it is given.
 */
#include "common/deployment/repair_task.h"

#include <ctime>
#include <exception>

#include "common/deployment/paths.h"
#include "common/environment/environment.h"
#include "platform/stacktrace.h"
#include "platform/system.h"

namespace tolvar::deployment {

namespace p = tolvar::platform;

namespace {

// The task's moments are local times without a zone, as the scheduler writes them.
std::string localNow() {
  std::tm local = platform::LocalTimeNow();
  char text[32];
  // "2026-12-15T08:30:00" takes 19 characters and a terminator, so it fits the 32 bytes.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

const std::string& taskPath() {
  static const std::string path(kRepareTaskPath);
  return path;
}

}  // namespace

// Only fills in fields: nothing is registered until the caller passes the result on. The action
// and triggers are appended, so `definition` must come without any of its own.
p::TaskDefinition repareTaskDefinition(p::TaskDefinition definition, const std::string& now) {
  definition.registrationInfo.author = "Norvane SA";
  definition.registrationInfo.version = std::string(environment::kSoftwareVersion);
  definition.registrationInfo.description =
      "Ensure any TolvarUpdaterService update is repared in case there is a problem during the "
      "process.";
  definition.registrationInfo.date = now;

  // The system account lets the boot trigger work before any user has logged on.
  definition.principal.userId = "SYSTEM";
  definition.principal.logonType = p::TASK_LOGON_S4U;
  definition.principal.runLevel = p::TASK_RUNLEVEL_HIGHEST;

  definition.actions.push_back(
      p::TaskExecAction{BootstrapperPath(), "--repare --silence", ProductFolder()});

  definition.triggers.push_back(p::TaskTrigger{p::TASK_TRIGGER_BOOT, now, true, ""});
  definition.triggers.push_back(p::TaskTrigger{p::TASK_TRIGGER_LOGON, now, true, ""});
  // A replacement that finishes within these 30 seconds deletes the task before this trigger
  // fires.
  definition.triggers.push_back(p::TaskTrigger{p::TASK_TRIGGER_REGISTRATION, now, true, "PT30S"});

  // If a logon follows while the run started at boot is still going, the second start is dropped.
  definition.settings.multipleInstances = p::TASK_INSTANCES_IGNORE_NEW;
  return definition;
}

void ensureRepareScheduledTask(const Logger& logger) {
  auto service = p::TaskService::Connect();
  if (!service) {
    logger.Log("could not connect to task scheduler: {}", service.error());
    return;
  }
  p::TaskDefinition definition = repareTaskDefinition(service->NewTask(), localNow());
  auto registered = service->RegisterTaskDefinition(taskPath(), definition);
  if (!registered) {
    logger.Log("could not register TolvarUpdaterTaskRepare scheduled task: {}", registered.error());
  }
  service->Disconnect();
}

void removeScheduledTask(const Logger& logger) {
  auto service = p::TaskService::Connect();
  if (!service) {
    logger.Log("could not connect to task scheduler: {}", service.error());
    return;
  }
  {
    auto task = service->GetTask(taskPath());
    if (!task) {
      logger.Log("could not get registered TolvarUpdaterTaskRepare scheduled task: {}", task.error());
      service->Disconnect();
      return;
    }
    // A failed stop is only logged, and the deletion below is still tried.
    Status stopped = task->Stop();
    if (!stopped) {
      logger.Log("could not stop registered TolvarUpdaterTaskRepare scheduled task: {}",
                 stopped.error());
    }
  }  // the task object is released before the task is deleted
  Status deleted = service->DeleteTask(taskPath());
  if (!deleted) {
    logger.Log("could not delete registered TolvarUpdaterTaskRepare scheduled task: {}",
               deleted.error());
  }
  service->Disconnect();
}

void taskSchedulerSafeAction(const TaskSchedulerAction& action, const Logger& logger) {
  std::string fault;
  try {
    action(logger);
    return;
  } catch (const std::exception& exception) {
    // The text is copied because the exception object may be gone once its handler ends, before
    // the log line is written.
    fault = exception.what();
  } catch (...) {
    fault = "unknown fault";
  }
  logger.Log("error during taskscheduler action: {}\nstacktrace: {}", fault,
             p::LastThrowStackTrace());
}

}  // namespace tolvar::deployment
