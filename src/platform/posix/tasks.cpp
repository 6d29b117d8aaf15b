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

// Works on one source character at a time, so the ampersand of an entity just added is not escaped
// again.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// Empty text leaves the whole element out, which is how unset optional fields vanish from the
// document. Only the text is escaped, so the name must already be a valid tag. The nested format
// field pads an empty string to the indent width.
void Element(std::string& xml, int indent, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  xml += fmt::format("{:{}}<{}>{}</{}>\n", "", indent, name, Escape(text), name);
}

// An unlisted type gives an empty name, and Element then drops the LogonType line. The three name
// functions below fall back to a real value instead.
const char* LogonTypeName(TaskLogonType type) {
  switch (type) {
    case TASK_LOGON_PASSWORD: return "Password";
    case TASK_LOGON_S4U: return "S4U";
    case TASK_LOGON_INTERACTIVE_TOKEN: return "InteractiveToken";
    case TASK_LOGON_SERVICE_ACCOUNT: return "ServiceAccount";
    default: return "";
  }
}

const char* InstancesName(TaskInstancesPolicy policy) {
  switch (policy) {
    case TASK_INSTANCES_PARALLEL: return "Parallel";
    case TASK_INSTANCES_QUEUE: return "Queue";
    case TASK_INSTANCES_STOP_EXISTING: return "StopExisting";
    default: return "IgnoreNew";
  }
}

const char* TriggerName(TaskTriggerType type) {
  switch (type) {
    case TASK_TRIGGER_REGISTRATION: return "RegistrationTrigger";
    case TASK_TRIGGER_LOGON: return "LogonTrigger";
    default: return "BootTrigger";
  }
}

const char* SchemaVersion(TaskCompatibility compatibility) {
  switch (compatibility) {
    case TASK_COMPATIBILITY_AT: return "1.0";
    case TASK_COMPATIBILITY_V1: return "1.1";
    default: return "1.2";
  }
}

// Checked when connecting only; a TaskService already obtained does not ask again.
Status SchedulerAvailable() {
  if (ipc::SwitchedOff("task-scheduler")) return OsError(kSchedEServiceNotRunning);
  return Ok();
}

// Creates each prefix in turn, parents first. For "/a/b" the search starts at 1 to pass the
// leading slash, makes "/a", then finds no further slash and makes "/a/b". Folders that already
// exist are accepted, so repeated or concurrent registrations can share them.
Status MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return Error::PathError("mkdir", prefix, OsError(ipc::WinCodeFromErrno(errno)));
    }
    if (slash == std::string::npos) return Ok();
  }
}

// A folder is not a task, and a path that stat cannot reach counts as absent whatever the reason.
bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Returns UTF-8 although the declaration says UTF-16, because RegisterTaskDefinition converts the
// text before writing it. Another writer would have to convert it as well, or the declaration
// would not match the bytes.
std::string TaskDefinitionXml(const TaskDefinition& d, const std::string& path) {
  const TaskSettings& s = d.settings;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  xml += fmt::format(
      "<Task version=\"{}\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n",
      SchemaVersion(s.compatibility));
  xml += "  <RegistrationInfo>\n";
  Element(xml, 4, "Date", d.registrationInfo.date);
  Element(xml, 4, "Author", d.registrationInfo.author);
  Element(xml, 4, "Version", d.registrationInfo.version);
  Element(xml, 4, "Description", d.registrationInfo.description);
  Element(xml, 4, "URI", path);
  xml += "  </RegistrationInfo>\n";
  xml += "  <Triggers>\n";
  for (const TaskTrigger& t : d.triggers) {
    xml += fmt::format("    <{}>\n", TriggerName(t.type));
    Element(xml, 6, "StartBoundary", t.startBoundary);
    Element(xml, 6, "Enabled", Bool(t.enabled));
    Element(xml, 6, "Delay", t.delay);
    xml += fmt::format("    </{}>\n", TriggerName(t.type));
  }
  xml += "  </Triggers>\n";
  // The id "Author" is what the Context attribute of the Actions element refers to; change both
  // together, or the actions lose their principal.
  xml += "  <Principals>\n    <Principal id=\"Author\">\n";
  Element(xml, 6, "UserId", d.principal.userId);
  Element(xml, 6, "LogonType", LogonTypeName(d.principal.logonType));
  Element(xml, 6, "RunLevel", d.principal.runLevel == TASK_RUNLEVEL_HIGHEST ? "HighestAvailable" : "LeastPrivilege");
  xml += "    </Principal>\n  </Principals>\n";
  xml += "  <Settings>\n";
  Element(xml, 4, "MultipleInstancesPolicy", InstancesName(s.multipleInstances));
  Element(xml, 4, "DisallowStartIfOnBatteries", Bool(s.disallowStartIfOnBatteries));
  Element(xml, 4, "StopIfGoingOnBatteries", Bool(s.stopIfGoingOnBatteries));
  Element(xml, 4, "AllowHardTerminate", Bool(s.allowHardTerminate));
  Element(xml, 4, "StartWhenAvailable", Bool(s.startWhenAvailable));
  Element(xml, 4, "RunOnlyIfNetworkAvailable", Bool(s.runOnlyIfNetworkAvailable));
  xml += "    <IdleSettings>\n";
  Element(xml, 6, "Duration", s.idleSettings.idleDuration);
  Element(xml, 6, "WaitTimeout", s.idleSettings.waitTimeout);
  Element(xml, 6, "StopOnIdleEnd", Bool(s.idleSettings.stopOnIdleEnd));
  Element(xml, 6, "RestartOnIdle", Bool(s.idleSettings.restartOnIdle));
  xml += "    </IdleSettings>\n";
  Element(xml, 4, "AllowStartOnDemand", Bool(s.allowDemandStart));
  Element(xml, 4, "Enabled", Bool(s.enabled));
  Element(xml, 4, "Hidden", Bool(s.hidden));
  Element(xml, 4, "RunOnlyIfIdle", Bool(s.runOnlyIfIdle));
  Element(xml, 4, "WakeToRun", Bool(s.wakeToRun));
  Element(xml, 4, "ExecutionTimeLimit", s.executionTimeLimit);
  Element(xml, 4, "Priority", std::to_string(s.priority));
  xml += "  </Settings>\n";
  xml += "  <Actions Context=\"Author\">\n";
  for (const TaskExecAction& a : d.actions) {
    xml += "    <Exec>\n";
    Element(xml, 6, "Command", a.path);
    Element(xml, 6, "Arguments", a.arguments);
    Element(xml, 6, "WorkingDirectory", a.workingDirectory);
    xml += "    </Exec>\n";
  }
  xml += "  </Actions>\n</Task>\n";
  return xml;
}

// Reads the file on each call, so the text follows later registrations of the same task. Every
// failure to open is reported as file not found.
Result<std::string> RegisteredTask::Xml() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return Error::PathError("open", file_, OsError(kErrorFileNotFound));
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string bytes = buffer.str();
  // Skips the byte order mark if there is one. Without it the bytes are still taken as little
  // endian, from the first byte on.
  size_t start = bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
                         static_cast<uint8_t>(bytes[1]) == 0xFE
                     ? 2
                     : 0;
  std::u16string units;
  // The low byte comes first: 41 00 becomes U+0041. A single byte left over at the end is dropped.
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
  // "\Folder\Name": every part a plain name, so that no task lands outside the folder.
  if (path.size() < 2 || path[0] != '\\') return OsError(kErrorInvalidName);
  std::string file = folder_;
  std::stringstream parts(path.substr(1));
  std::string part;
  // "\Folder\Name" becomes "/Folder/Name" below the task folder. A doubled backslash yields an
  // empty part and is refused.
  while (std::getline(parts, part, '\\')) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return OsError(kErrorInvalidName);
    }
    file += "/" + part;
  }
  // getline yields no empty part after a final separator, so "\Folder\" passes the loop and has to
  // be refused here.
  if (path.back() == '\\') return OsError(kErrorInvalidName);
  return file;
}

// Registering an existing path replaces that task. The path is checked before a folder is created,
// so an invalid name leaves nothing on disk.
Result<RegisteredTask> TaskService::RegisterTaskDefinition(const std::string& path,
                                                           const TaskDefinition& definition) const {
  ASSIGN_OR_RETURN(std::string file, fileOf(path));
  RETURN_IF_ERROR(MakeFolders(file.substr(0, file.rfind('/'))));
  std::u16string units = ipc::Utf8ToUtf16(TaskDefinitionXml(definition, path));
  // Starts with the UTF-16LE byte order mark, then puts the low byte of each unit first, the order
  // that RegisteredTask::Xml reads.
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
    // Closing flushes the buffer, so a failure such as a full disk may show only now. The stream
    // is therefore tested after the close and before the rename.
    out.close();
    if (!out) return Error::PathError("write", temporary, OsError(kErrorAccessDenied));
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(temporary.c_str());
    return Error::LinkError("rename", temporary, file, OsError(ipc::WinCodeFromErrno(err)));
  }
  return RegisteredTask(path, file);
}

// Checks only that the document exists; its content is not read until Xml is called.
Result<RegisteredTask> TaskService::GetTask(const std::string& path) const {
  ASSIGN_OR_RETURN(std::string file, fileOf(path));
  if (!IsFile(file)) return OsError(kErrorFileNotFound);
  return RegisteredTask(path, file);
}

// Removes the document but leaves its folders, even when they become empty. Testing for a regular
// file first makes a folder path answer not found.
Status TaskService::DeleteTask(const std::string& path) const {
  ASSIGN_OR_RETURN(std::string file, fileOf(path));
  if (!IsFile(file)) return OsError(kErrorFileNotFound);
  if (::unlink(file.c_str()) != 0) return OsError(ipc::WinCodeFromErrno(errno));
  return Ok();
}

}  // namespace tolvar::platform
