// The Task Scheduler on the Win32 API: not built yet.
#include "platform/tasks.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::OsError;

Result<std::string> RegisteredTask::Xml() const { return OsError(kErrorNotSupported); }
Status RegisteredTask::Stop() const { return OsError(kErrorNotSupported); }
// Connect, like the other members here, fails with kErrorNotSupported (50) turned into an Error by
// OsError. A caller that stops when Connect fails never reaches the methods below, because it has
// no TaskService to call them on.
Result<TaskService> TaskService::Connect() { return OsError(kErrorNotSupported); }
Result<RegisteredTask> TaskService::RegisterTaskDefinition(const std::string&,
                                                           const TaskDefinition&) const {
  return OsError(kErrorNotSupported);
}
Result<RegisteredTask> TaskService::GetTask(const std::string&) const {
  return OsError(kErrorNotSupported);
}
Status TaskService::DeleteTask(const std::string&) const { return OsError(kErrorNotSupported); }

}  // namespace tolvar::platform
