// Registered tasks are Task Scheduler XML documents in UTF-16LE with a byte order mark,
// one file per task below the machine's Windows\System32\Tasks folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/posix/process_ipc.h"
#include "platform/machine.h"
#include "platform/tasks.h"

namespace tolvar::platform {
namespace {

using ipc::OsError;

Status SchedulerAvailable() {
  if (ipc::SwitchedOff("task-scheduler")) return OsError(kSchedEServiceNotRunning);
  return Ok();
}

Status MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return Error::PathError("mkdir", prefix, OsError(ipc::WinCodeFromErrno(errno)));
    }
    if (slash == std::string::npos) return Ok();
  }
}

bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> RegisteredTask::Xml() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return Error::PathError("open", file_, OsError(kErrorFileNotFound));
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string bytes = buffer.str();
  size_t start = bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
                         static_cast<uint8_t>(bytes[1]) == 0xFE
                     ? 2
                     : 0;
  std::u16string units;
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                          (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return ipc::Utf16ToUtf8(units);
}

Status RegisteredTask::Stop() const {
  // Tasks never run in the emulation: stopping means only that the task still exists.
  if (!IsFile(file_)) return OsError(kErrorFileNotFound);
  return Ok();
}

Result<TaskService> TaskService::Connect() {
  RETURN_IF_ERROR(SchedulerAvailable());
  return TaskService(MachineRoot() + "/Windows/System32/Tasks");
}

Result<std::string> TaskService::fileOf(const std::string& path) const {
  if (!IsValidTaskPath(path)) return OsError(kErrorInvalidName);
  std::string file = folder_;
  std::stringstream parts(path.substr(1));
  std::string part;
  while (std::getline(parts, part, '\\')) file += "/" + part;
  return file;
}

Result<RegisteredTask> TaskService::RegisterTaskDefinition(const std::string& path,
                                                           const TaskDefinition& definition) const {
  ASSIGN_OR_RETURN(std::string file, fileOf(path));
  RETURN_IF_ERROR(MakeFolders(file.substr(0, file.rfind('/'))));
  std::u16string units = ipc::Utf8ToUtf16(TaskDefinitionXml(definition, path));
  std::string bytes = "\xFF\xFE";
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  // Written aside and renamed over the old document: a reader sees the old or the new task.
  const std::string temporary = file + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return Error::PathError("write", temporary, OsError(kErrorAccessDenied));
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return Error::LinkError("rename", temporary, file, OsError(ipc::WinCodeFromErrno(err)));
  }
  return RegisteredTask(path, file);
}

Result<RegisteredTask> TaskService::GetTask(const std::string& path) const {
  ASSIGN_OR_RETURN(std::string file, fileOf(path));
  if (!IsFile(file)) return OsError(kErrorFileNotFound);
  return RegisteredTask(path, file);
}

Status TaskService::DeleteTask(const std::string& path) const {
  ASSIGN_OR_RETURN(std::string file, fileOf(path));
  if (!IsFile(file)) return OsError(kErrorFileNotFound);
  if (::unlink(file.c_str()) != 0) return OsError(ipc::WinCodeFromErrno(errno));
  return Ok();
}

}  // namespace tolvar::platform
