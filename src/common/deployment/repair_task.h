// The scheduled task that repairs the suite when the `latest` link replacement is cut short:
// it runs the bootstrapper with "--repare --silence" at the next start of the machine, at
// the next logon and 30 seconds after its registration. Registered just before the old link
// moves away, deleted once the new link exists. Both operations are best effort: failures
// are logged, never returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/utils/logger.h"
#include "platform/tasks.h"

namespace tolvar::deployment {

inline constexpr std::string_view kRepareTaskPath = "\\TolvarUpdaterTaskRepare";

// The task's definition as registered at the local time `now` ("2026-12-15T08:30:00"),
// filled into `definition` (a new definition of the scheduler).
platform::TaskDefinition repareTaskDefinition(platform::TaskDefinition definition,
                                              const std::string& now);

// Registers the task (creating or replacing it).
void ensureRepareScheduledTask(const Logger& logger);
// Stops and deletes the task.
void removeScheduledTask(const Logger& logger);

using TaskSchedulerAction = std::function<void(const Logger&)>;
// Runs one of the two operations so that no fault of any kind leaves it: an exception is
// logged as "error during taskscheduler action: <fault>\nstacktrace: <trace>".
void taskSchedulerSafeAction(const TaskSchedulerAction& action, const Logger& logger);

}  // namespace tolvar::deployment
