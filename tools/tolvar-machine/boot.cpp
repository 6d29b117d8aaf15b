// tolvar-machine boot: the start of the emulated machine. Nothing runs scheduled tasks or
// starts services by itself here, so this does what Windows does at start-up and logon.
#include "boot.h"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/tasks.h"

namespace tolvar::machine_tool {

namespace {

namespace p = tolvar::platform;

// Relative to HKEY_LOCAL_MACHINE. Each subkey names one service, and startServices() appends that
// name to reach its Start and ImagePath values.
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr p::DWORD kAutoStart = 2;  // SERVICE_AUTO_START
// Limit for one service, counted from the launch of its own program. Services are started one
// after another, so three that stay alive without reaching the running state hold the boot for
// about 30 seconds.
constexpr auto kServiceStartWait = std::chrono::seconds(10);

// Turns the five predefined XML entities back into characters in a single pass, so output is not
// read again: "&amp;lt;" becomes "&lt;", not "<". An ampersand that starts none of them, as in
// "&#10;", is copied unchanged.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      constexpr std::pair<std::string_view, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool replaced = false;
      for (const auto& [entity, c] : entities) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          // The loop's own ++i supplies the last step. For "&amp;" at index 0, i becomes 4 here
          // and 5 on the next round, just past the entity.
          i += entity.size() - 1;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += text[i];
  }
  return out;
}

// The contents of every <name>...</name> element of `xml`, in order (the task documents are
// written by the emulated scheduler: plain elements, no attributes on these).
std::vector<std::string_view> elements(std::string_view xml, std::string_view name) {
  // The views point into `xml`, so the document must outlive them. In "<a>1</a><a>2</a>" the first
  // match has begin 3 and end 4, and the search resumes at 8, behind the closing tag. An element
  // without a closing tag ends the search, and those found before it are still returned.
  std::vector<std::string_view> found;
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    size_t begin = at + open.size();
    size_t end = xml.find(close, begin);
    if (end == std::string_view::npos) break;
    found.push_back(xml.substr(begin, end - begin));
    at = end + close.size();
  }
  return found;
}

// Unescaped content of the first such element. A missing element and an empty one both give an
// empty string, so callers cannot tell them apart.
std::string text(std::string_view xml, std::string_view name) {
  auto found = elements(xml, name);
  return found.empty() ? std::string() : unescape(found.front());
}

// An absent Enabled element counts as enabled; just the exact text "false" switches the block off.
bool enabled(std::string_view block) { return text(block, "Enabled") != "false"; }

// A command line's arguments as Windows splits them: blanks separate, double quotes group.
std::vector<std::string> splitArguments(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  // `any` records that an argument has begun, even if it has no characters yet. That keeps an
  // explicit "" as an empty argument, while a run of several blanks adds nothing: a "" "b c" gives
  // three arguments, the second of them empty.
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      // The quote itself is dropped and may stand inside a word: --x="a b" becomes the one
      // argument --x=a b.
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) args.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  // The last argument has no blank after it to push it. If a quote was left open, this one holds
  // the rest of the line, blanks included.
  if (any) args.push_back(current);
  return args;
}

// Collects task paths in the form GetTask() is given: with the empty starting prefix, a file
// Repair in folder Tolvar comes out as \Tolvar\Repair, leading backslash included. A folder that
// cannot be read adds nothing.
void listTaskFiles(const std::string& folder, const std::string& prefix,
                   std::vector<std::string>& out) {
  auto entries = p::ReadDirectory(folder);
  if (!entries) return;
  for (const p::DirEntry& entry : *entries) {
    const std::string relative = prefix + "\\" + entry.name;
    if (entry.isDirectory) {
      listTaskFiles(p::JoinPath(folder, entry.name), relative, out);
    } else {
      out.push_back(relative);
    }
  }
}

// Runs the start-up and logon tasks; false when one could not run or did not end with 0.
bool runTasks() {
  auto service = p::TaskService::Connect();
  if (!service) {
    fmt::print("tasks: task scheduler unavailable: {}\n", service.error().message());
    return false;
  }
  // The whole list is gathered before the first program starts, so a task registered by one of
  // those programs does not run in this boot.
  std::vector<std::string> paths;
  listTaskFiles(service->TasksFolder(), "", paths);
  bool ok = true;
  bool any = false;
  for (const std::string& path : paths) {
    auto task = service->GetTask(path);
    if (!task) continue;
    auto xml = task->Xml();
    if (!xml) {
      fmt::print("task {}: unreadable: {}\n", path, xml.error().message());
      ok = false;
      continue;
    }
    auto settings = elements(*xml, "Settings");
    // The switch in Settings covers the whole task and is separate from the one inside each
    // trigger, which is tested below.
    if (!settings.empty() && !enabled(settings.front())) continue;
    std::string when;
    // BootTrigger is looked at first and `when` is set once, so a task with both triggers enabled
    // is labelled "boot" and its programs run a single time.
    for (std::string_view trigger : {"BootTrigger", "LogonTrigger"}) {
      for (std::string_view block : elements(*xml, trigger)) {
        if (enabled(block) && when.empty()) when = trigger == "BootTrigger" ? "boot" : "logon";
      }
    }
    if (when.empty()) continue;
    any = true;
    // A task may hold several Exec actions. They run in document order, each to its end before the
    // next, and one that fails makes the result false without stopping the others.
    for (std::string_view exec : elements(*xml, "Exec")) {
      p::ProcessStartInfo info;
      info.executable = text(exec, "Command");
      info.arguments = splitArguments(text(exec, "Arguments"));
      info.workingDirectory = text(exec, "WorkingDirectory");
      info.hidden = true;
      const std::string shown =
          fmt::format("{} {}", info.executable, text(exec, "Arguments"));
      auto outcome = p::RunProcess(info);
      if (!outcome) {
        fmt::print("task {} ({}): {}: cannot run: {}\n", path, when, shown,
                   outcome.error().message());
        ok = false;
        continue;
      }
      fmt::print("task {} ({}): {}: exit code {}\n", path, when, shown, outcome->exitCode);
      ok = ok && outcome->exitCode == 0;
    }
  }
  if (!any) fmt::print("tasks: none at start-up or logon\n");
  return ok;
}

// A failed query reads as stopped, so the caller goes on to start the service or keeps waiting for
// it.
p::ServiceState stateOf(const p::SC_HANDLE_SERVICE& service) {
  auto status = p::QueryServiceStatus(service);
  return status ? status->currentState : p::kServiceStopped;
}

// Starts the automatic services that do not run, as the service manager does: their program
// (ImagePath) with the argument "service", which the emulated services take as the manager's
// start; false when one does not reach the running state.
bool startServices() {
  auto manager = p::OpenSCManagerW();
  if (!manager) {
    fmt::print("services: service manager unavailable: {}\n", manager.error().message());
    return false;
  }
  auto key = p::RegOpenKeyExW(p::HKEY_ROOT::LOCAL_MACHINE, kServicesKey, p::RegAccess::Read,
                              p::RegView::Native);
  // If the Services key cannot be opened, its error is carried into `names`. The loop is then
  // skipped, and the function reports no automatic services and returns true.
  auto names = key ? p::RegEnumKeyExW(*key) : Result<std::vector<std::string>>(key.error());
  bool ok = true;
  bool any = false;
  if (names) {
    for (const std::string& name : *names) {
      auto serviceKey =
          p::RegOpenKeyExW(p::HKEY_ROOT::LOCAL_MACHINE, fmt::format("{}\\{}", kServicesKey, name),
                           p::RegAccess::Read, p::RegView::Native);
      if (!serviceKey) continue;
      auto start = p::RegQueryValueExW(*serviceKey, "Start");
      auto image = p::RegQueryValueExW(*serviceKey, "ImagePath");
      // Services with another start type are passed over, as are entries without a Start or
      // ImagePath value. They do not count as failures.
      if (!start || start->number != kAutoStart || !image) continue;
      auto service = p::OpenServiceW(*manager, name);
      if (!service) continue;
      any = true;
      if (stateOf(*service) == p::kServiceRunning) {
        fmt::print("service {} (automatic): already running\n", name);
        (void)p::CloseServiceHandle(*service);
        continue;
      }
      p::ProcessStartInfo info;
      info.executable = image->text;
      info.arguments = {"service"};
      info.hidden = true;
      auto pid = p::CreateProcessW(info);
      bool running = false;
      if (pid) {
        const auto deadline = std::chrono::steady_clock::now() + kServiceStartWait;
        // The state is assigned in the first operand, so `running` holds the newest answer however
        // the loop ends. Waiting stops early when the program has exited, since it can no longer
        // report itself as running.
        while (!(running = stateOf(*service) == p::kServiceRunning) &&
               p::ProcessExists(*pid) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      (void)p::CloseServiceHandle(*service);
      if (!pid) {
        fmt::print("service {} (automatic): {}: cannot run: {}\n", name, image->text,
                   pid.error().message());
      } else {
        fmt::print("service {} (automatic): {}: {}\n", name, image->text,
                   running ? "running" : "did not start");
      }
      ok = ok && running;
    }
  }
  (void)p::CloseServiceHandle(*manager);
  if (!any) fmt::print("services: none automatic\n");
  return ok;
}

}  // namespace

int Boot() {
  // Tasks first: a repair task may have to put back the folder the services run from.
  const bool tasks = runTasks();
  // Kept apart from the return expression on purpose: with runTasks() && startServices(), one
  // failed task would leave the services unstarted.
  const bool services = startServices();
  return tasks && services ? 0 : 2;
}

}  // namespace tolvar::machine_tool
