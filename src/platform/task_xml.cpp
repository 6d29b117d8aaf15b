// The Task Scheduler XML document of a definition, the one both backends register: the
// emulated machine stores it as the task's file, Windows receives it through
// ITaskFolder::RegisterTask.
#include <fmt/format.h>

#include <sstream>

#include "platform/tasks.h"

namespace tolvar::platform {
namespace {

// Builds a task's XML document as one string, appended from top to bottom, and checks the form of
// task paths. TaskDefinitionXml writes the containers itself and hands leaf values to Element,
// which escapes them and drops empty ones; small helpers turn enum values into the words of the
// schema. The helpers keep no state. TaskDefinitionXml takes its path as given, so checking it
// with IsValidTaskPath is a separate step for the caller.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // Works on raw text only: an entity already present has its ampersand escaped again. UTF-8
      // sequences pass unchanged, as none of their bytes equals an ASCII character.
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

// Never empty, so Element writes a flag even when it is false.
const char* Bool(bool value) { return value ? "true" : "false"; }

void Element(std::string& xml, int indent, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  // The nested braces take the width from indent and pad the empty string to it: 4 gives four
  // spaces. The name goes in unescaped and must be a plain element name.
  xml += fmt::format("{:{}}<{}>{}</{}>\n", "", indent, name, Escape(text), name);
}

const char* LogonTypeName(TaskLogonType type) {
  switch (type) {
    case TASK_LOGON_PASSWORD: return "Password";
    case TASK_LOGON_S4U: return "S4U";
    case TASK_LOGON_INTERACTIVE_TOKEN: return "InteractiveToken";
    case TASK_LOGON_SERVICE_ACCOUNT: return "ServiceAccount";
    // NONE and GROUP end here; the empty text makes Element leave LogonType out.
    default: return "";
  }
}

const char* InstancesName(TaskInstancesPolicy policy) {
  switch (policy) {
    case TASK_INSTANCES_PARALLEL: return "Parallel";
    case TASK_INSTANCES_QUEUE: return "Queue";
    case TASK_INSTANCES_STOP_EXISTING: return "StopExisting";
    // Covers IGNORE_NEW and any value outside the enum.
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

}  // namespace

// The size test comes first because path[0] and back() need a non-empty string. A trailing
// backslash has to be refused here: getline yields no empty last part, so "\A\" would otherwise
// pass as "A".
bool IsValidTaskPath(const std::string& path) {
  // "\Folder\Name": every part a plain name, so that no task lands outside the task folder.
  if (path.size() < 2 || path[0] != '\\' || path.back() == '\\') return false;
  // Without its leading backslash "\Folder\Name" splits into "Folder" and "Name"; keeping it would
  // give an empty first part and reject every path.
  std::stringstream parts(path.substr(1));
  std::string part;
  while (std::getline(parts, part, '\\')) {
    // Parts become file names below the task folder, so ".." or a slash could lead out of it and a
    // NUL could cut the name short. An empty part comes from a doubled backslash.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return false;
    }
  }
  return true;
}

std::string TaskDefinitionXml(const TaskDefinition& d, const std::string& path) {
  const TaskSettings& s = d.settings;
  // The declaration describes the stored form, not this string, which is still UTF-8: whoever
  // writes the file has to convert it.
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
  // Without triggers the Triggers element stays, but empty. TriggerName is asked twice for each
  // trigger so that the opening and closing tags agree.
  for (const TaskTrigger& t : d.triggers) {
    xml += fmt::format("    <{}>\n", TriggerName(t.type));
    Element(xml, 6, "StartBoundary", t.startBoundary);
    Element(xml, 6, "Enabled", Bool(t.enabled));
    Element(xml, 6, "Delay", t.delay);
    xml += fmt::format("    </{}>\n", TriggerName(t.type));
  }
  xml += "  </Triggers>\n";
  // This id and the Context of the Actions element below must stay equal: Context names the
  // principal the actions run as.
  xml += "  <Principals>\n    <Principal id=\"Author\">\n";
  Element(xml, 6, "UserId", d.principal.userId);
  Element(xml, 6, "LogonType", LogonTypeName(d.principal.logonType));
  // Any run level other than HIGHEST is written as LeastPrivilege.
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
  // An empty limit leaves the element out, which is not the same as writing a zero duration.
  Element(xml, 4, "ExecutionTimeLimit", s.executionTimeLimit);
  Element(xml, 4, "Priority", std::to_string(s.priority));
  xml += "  </Settings>\n";
  xml += "  <Actions Context=\"Author\">\n";
  // Actions keep the order of the vector. Arguments and folder vanish when empty, while the Exec
  // element itself is written for each action.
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

}  // namespace tolvar::platform
