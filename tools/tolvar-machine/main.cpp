// tolvar-machine: creates and inspects an emulated Windows machine.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "boot.h"
#include "status.h"

namespace {

using namespace tolvar;
using namespace tolvar::platform;

// One text for two uses: --help prints it to standard output with exit code 0, Usage() to standard
// error with exit code 1. The option names and defaults in it are plain text and must be kept in
// step with Init() and main() by hand.
constexpr std::string_view kUsage = R"(Usage:
  tolvar-machine init DIR [--server] [--windows-version MAJOR.MINOR.BUILD[.SP]] [--user NAME]
      Creates an emulated Windows machine in DIR (drive C: folders, user profile, registry
      with the machine facts). An existing machine with the same facts is left as it is;
      different facts are rewritten. Defaults: a client edition, Windows 10.0.19045, user "User".
  tolvar-machine info
      Shows the facts and folders of the machine selected by TOLVAR_MACHINE_ROOT (or the
      default machine under ~/.tolvar/machine, created on first use).
  tolvar-machine status
      Shows the installed suite at a glance: the product folder, its series, where `latest`
      points, the updater service's state, the registered tasks and the shortcuts into
      `latest`.
  tolvar-machine boot [ROOT]
      Starts the machine (ROOT, or the selected one): runs the scheduled tasks triggered at
      start-up or logon and waits for each, then starts the automatic services that do not
      run; prints each with its exit code or state. Exit code 2 when one failed.
  tolvar-machine set NAME VALUE
      Sets an emulation switch of the selected machine (an empty VALUE removes it), e.g.
        task-scheduler unavailable
        service-manager unavailable
        drive-types /mnt/share=remote,/media/stick=removable
        kill-at 'deploy: begin#1'   a process of the machine kills itself (SIGKILL) right
                                    after logging the first line containing the text, or
                                    at the first pass of the crash point of that name
      The machine's facts (windows-version, server, user, user-sid) are set by init and
      are refused here.
  tolvar-machine --help
)";

// Returns the exit code so that callers can write `return Usage(...)`. Code 1 stands for a wrong
// command line, while 2 is used where a valid command could not be carried out. An empty `error`
// prints the usage text alone.
int Usage(std::string_view error) {
  if (!error.empty()) fmt::print(stderr, "tolvar-machine: {}\n", error);
  fmt::print(stderr, "{}", kUsage);
  return 1;
}

int Init(const std::vector<std::string_view>& args) {
  MachineSetup setup;
  std::string dir;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Reads an option's value in either form, and is called only after the option's name has
    // matched. For "--user Ann" it advances the outer `i`, so that Ann is not taken for the
    // folder; for "--user=Ann" it cuts after 6 + 1 characters. Only the separate form can lack a
    // value: "--user=" yields an empty string, not nullopt.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a == name) {
        if (i + 1 >= args.size()) return std::nullopt;
        return std::string(args[++i]);
      }
      return std::string(a.substr(name.size() + 1));  // --name=value
    };
    if (a == "--server") {
      setup.server = true;
    } else if (a == "--windows-version" || a.starts_with("--windows-version=")) {
      auto v = value("--windows-version");
      if (!v) return Usage("--windows-version needs a value");
      setup.windowsVersion = *v;
    } else if (a == "--user" || a.starts_with("--user=")) {
      auto v = value("--user");
      if (!v) return Usage("--user needs a value");
      setup.userName = *v;
    } else if (a.starts_with("-")) {
      // Comes after the known options, so whatever else begins with a dash is refused. A folder
      // with such a name has to be given as ./-name.
      return Usage(fmt::format("unknown option {}", a));
    } else if (dir.empty()) {
      dir = a;
    } else {
      return Usage(fmt::format("unexpected argument {}", a));
    }
  }
  if (dir.empty()) return Usage("init needs a folder");
  // A relative folder is resolved against the current directory before the machine is made, so the
  // path printed at the end can be used from elsewhere. If the current directory cannot be
  // determined, the path stays relative.
  if (!IsAbsolutePath(dir)) {
    auto cwd = GetFinalPathNameByHandleW(".");
    if (cwd) dir = JoinPath(*cwd, dir);
  }
  dir = CleanPath(dir);
  if (auto status = InitMachine(dir, setup); !status) {
    fmt::print(stderr, "tolvar-machine: {}\n", status.error().message());
    return 2;
  }
  fmt::print("Machine ready at {}\n", dir);
  return 0;
}

// Reads one registry value of the local machine as text. A missing key or value gives an empty
// string, which Info() uses to choose fallbacks and to leave out lines.
std::string Fact(std::string_view key, std::string_view name) {
  auto k = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, key, RegAccess::Read, RegView::Native);
  if (!k) return "";
  auto v = RegQueryValueExW(*k, name);
  if (!v) return "";
  // Numeric values keep their content in `number` and are turned into decimal text; the other
  // types are taken from `text`.
  return v->type == kRegDword || v->type == kRegQword ? std::to_string(v->number) : v->text;
}

// The default branch also catches values outside the named ones, so the result is never empty.
std::string_view DriveTypeName(DriveType type) {
  switch (type) {
    case kDriveRemovable: return "removable";
    case kDriveFixed: return "fixed";
    case kDriveRemote: return "remote";
    case kDriveCdrom: return "cdrom";
    case kDriveRamdisk: return "ramdisk";
    case kDriveNoRootDir: return "no root";
    default: return "unknown";
  }
}

int Info() {
  const std::string& root = MachineRoot();
  // Checked before anything is read, because Fact() turns missing values into empty strings and a
  // folder without a machine would otherwise give a page of blanks.
  if (!IsMachine(root)) {
    fmt::print(stderr, "tolvar-machine: {} holds no machine\n", root);
    return 2;
  }
  constexpr std::string_view cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  auto server = IsOS(kOsAnyServer);
  fmt::print("Machine root:     {}\n", root);
  fmt::print("Product:          {}\n", Fact(cv, "ProductName"));
  std::string version = GetMachineSetting("windows-version").value_or("");
  if (version.empty()) {
    // The settings file lost the fact: the registry, which Windows reads, still has it.
    std::string major = Fact(cv, "CurrentMajorVersionNumber");
    // Windows 10 and later store the major and minor numbers separately, while earlier ones have
    // only CurrentVersion. With 10, 0 and build 19045 the result is "10.0.19045"; without a major
    // number, "6.1" and build 7601 give "6.1.7601".
    std::string number = major.empty() ? Fact(cv, "CurrentVersion")
                                       : major + "." + Fact(cv, "CurrentMinorVersionNumber");
    version = number + "." + Fact(cv, "CurrentBuildNumber");
  }
  fmt::print("Version:          {}\n", version);
  fmt::print("Build:            {}\n", Fact(cv, "CurrentBuildNumber"));
  std::string sp = Fact(cv, "CSDVersion");
  // The line is left out when no service pack is recorded.
  if (!sp.empty()) fmt::print("Service pack:     {}\n", sp);
  fmt::print("Edition:          {} ({})\n", Fact(cv, "EditionID"), Fact(cv, "InstallationType"));
  // `server` is a result that may hold an error, hence the two tests. A failed query prints "no",
  // the same as a client edition.
  fmt::print("Server edition:   {}\n", server && *server ? "yes" : "no");
  fmt::print("User:             {} ({})\n", CurrentUserName(), CurrentUserSid());
  auto drive = GetDriveTypeW(root);
  auto free = GetDiskFreeSpaceExW(root);
  // Drive type and free space are queried separately, so either can fail alone and shows as
  // "unknown" or 0. Megabytes are units of 1,048,576 bytes, rounded down: 5,000,000 bytes print as
  // 4.
  fmt::print("Drive C:          {}, {} MB free\n", drive ? DriveTypeName(*drive) : "unknown",
             free ? *free / (1024 * 1024) : 0);
  fmt::print("Folders:\n");
  const std::pair<int, std::string_view> folders[] = {
      {kCsidlProgramFiles, "Program Files"},
      {kCsidlCommonAppData, "Common data"},
      {kCsidlCommonDesktopDirectory, "Common desktop"},
      {kCsidlCommonPrograms, "Common programs"},
      {kCsidlPersonal, "Documents"},
      {kCsidlWindows, "Windows"},
      {kCsidlFonts, "Fonts"},
  };
  for (const auto& [csidl, name] : folders) {
    auto path = SHGetSpecialFolderPathW(csidl);
    // A folder that cannot be determined shows its error message in place of the path, and the
    // listing continues.
    fmt::print("  {:<17}{}\n", name, path ? *path : path.error().message());
  }
  fmt::print("  {:<17}{}\n", "Stores", MachineStoreFolder(root));
  // A switch appears only if it is named in this list and has a value.
  for (std::string_view name : {"task-scheduler", "service-manager", "drive-types"}) {
    if (auto value = GetMachineSetting(name)) fmt::print("Setting:          {}={}\n", name, *value);
  }
  return 0;
}

int Set(const std::vector<std::string_view>& args) {
  // Removing a switch still takes two arguments, the second an empty string: set service-manager
  // "" passes this test, while leaving the value out does not.
  if (args.size() != 2) return Usage("set needs a name and a value");
  if (auto status = SetMachineSetting(MachineRoot(), args[0], args[1]); !status) {
    fmt::print(stderr, "tolvar-machine: {}\n", status.error().message());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The views refer to the strings in argv, which last until the program ends, so they can be
  // handed on without copies.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("");
  std::string_view command = args.front();
  // args.begin() + 1 is valid only because an empty command line has already returned above.
  std::vector<std::string_view> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (command == "init") return Init(rest);
  if (command == "info") return rest.empty() ? Info() : Usage("info takes no arguments");
  if (command == "set") return Set(rest);
  if (command == "boot") {
    if (rest.size() > 1) return Usage("boot takes at most a machine root");
    if (rest.size() == 1) {
      // The tasks and services it starts run on that machine too.
      ::setenv("TOLVAR_MACHINE_ROOT", std::string(rest[0]).c_str(), 1);
      // Has to stand between changing the variable and the next use of the root, so that the check
      // below and Boot() work with the machine just named and not with state kept from an earlier
      // one.
      ResetMachineCaches();
      // This check covers only a root given on the command line; without one, control goes
      // straight to Boot().
      if (!IsMachine(SelectedMachineRoot())) {
        fmt::print(stderr, "tolvar-machine: {} holds no machine\n", rest[0]);
        return 2;
      }
    }
    return tolvar::machine_tool::Boot();
  }
  if (command == "status") {
    return rest.empty() ? tolvar::machine_tool::Status() : Usage("status takes no arguments");
  }
  return Usage(fmt::format("unknown command {}", command));
}
