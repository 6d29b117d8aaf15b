/*
 * Keeps a Windows-like machine in a folder of the host: a directory tree for drive C:, a registry
 * database and a settings file under .machine. The first call that needs the root picks it from
 * the environment, creates a machine there if there is no registry yet, and keeps the result in
 * one mutex-guarded state. Creation writes its facts to the registry first and then to the
 * settings; the user lookups read the settings and fall back on the registry. Path checks compare
 * with the selected root without creating anything. Writers of the settings take a file lock
 * shared between processes.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "base/format.h"
#include "platform/files.h"
#include "platform/posix/registry_store.h"

namespace tolvar::platform {

namespace {

using posix::KeyPath;

constexpr const char* kSettingsFile = "machine.ini";

// The settings that describe the machine itself, written by its creation.
bool IsMachineFact(std::string_view name) {
  // These are the keys CreateMachine copies from its setup into both the registry and the
  // settings. SetMachineSetting refuses to change them, so a new fact written by CreateMachine has
  // to be added here too.
  return name == "windows-version" || name == "server" || name == "user" || name == "user-sid";
}

// The process's view of the current machine: its root and the current user, filled on first
// use and dropped by ResetMachineCaches.
struct MachineState {
  // Not recursive: a function that holds it must not call MachineRoot or SelectedMachineRoot,
  // which lock it again.
  std::mutex mutex;
  std::deque<std::string> roots;  // every root handed out stays alive (callers hold references)
  // False means the next MachineRoot call chooses a root again; older entries of `roots` stay
  // where they are.
  bool haveRoot = false;
  // An unset value means not loaded yet. LoadUser sets the name and the SID together, so testing
  // the name is enough.
  std::optional<std::string> userName;
  std::optional<std::string> userSid;
};

// Allocated once and never destroyed, so code that runs during static destruction at exit can
// still use it.
MachineState& State() {
  static auto* state = new MachineState;
  return *state;
}

// Tries HOME, then the password database, then TMPDIR, then /tmp. An empty HOME or TMPDIR counts
// as unset; otherwise the machine's path would be joined to an empty folder.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  // The host's temporary folder (the machine's own one needs a machine).
  if (const char* dir = std::getenv("TMPDIR"); dir && *dir) return dir;
  return "/tmp";
}

// A relative TOLVAR_MACHINE_ROOT is resolved against the working directory at the time of the
// call; if that fails, its text is used as given. Without the variable, HOME=/home/u gives
// /home/u/.tolvar/machine.
std::string RootFromEnvironment() {
  if (const char* env = std::getenv("TOLVAR_MACHINE_ROOT"); env && *env) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(env, ec);
    return CleanPath(ec ? std::string(env) : absolute.string());
  }
  return JoinPath(HomeFolder(), ".tolvar/machine");
}

std::string SettingsPath(const std::string& root) {
  return JoinPath(MachineStoreFolder(root), kSettingsFile);
}

// A file that cannot be opened gives an empty map, the same as one with no settings. When a name
// occurs twice, the later line wins.
std::map<std::string, std::string> ReadSettings(const std::string& root) {
  std::map<std::string, std::string> settings;
  std::ifstream in(SettingsPath(root));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' separates, so a value may contain more of them:
    // "drive-types=/path=remote" gives the name "drive-types" and the value "/path=remote".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      // '\r' is trimmed as well, so a file with CRLF line ends reads the same. Text of nothing but
      // blanks becomes empty.
      size_t b = s.find_first_not_of(" \t\r");
      size_t e = s.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    settings[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return settings;
}

// Rewrites the whole file from the map, sorted by name. Comments and lines without '=' that
// someone added by hand do not survive, since ReadSettings drops them. Callers hold the InitLock
// from their read to this write.
Status WriteSettings(const std::string& root, const std::map<std::string, std::string>& settings) {
  std::string text =
      "# Settings of this emulated machine: its facts (written by the machine's creation) and\n"
      "# emulation switches such as task-scheduler=unavailable or drive-types=/path=remote.\n";
  for (const auto& [name, value] : settings) text += name + "=" + value + "\n";
  std::string path = SettingsPath(root);
  // The process id keeps the temporary names of two processes apart.
  std::string temp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    if (!out.flush()) return Error::PathError("open", temp, posix::WinError(kErrorAccessDenied));
  }
  // The rename replaces the old file in one step. Readers such as GetMachineSetting take no file
  // lock, and this way they see either the old settings or the new ones, never half a file.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return Error::LinkError("rename", temp, path, posix::WinError(kErrorAccessDenied));
  }
  return Ok();
}

struct WindowsVersion {
  DWORD major = 0, minor = 0, build = 0, servicePack = 0;
};

// Fills the fields from left to right, one number per dot-separated part. "10.0.19045" gives build
// 19045 and service pack 0; "6.1.7601.1" also sets service pack 1. "10.0" has too few parts,
// "10.0.19045." ends in an empty one and a fifth part finds count at 4: all of these reach the
// error below.
Result<WindowsVersion> ParseWindowsVersion(std::string_view text) {
  WindowsVersion v;
  DWORD* fields[] = {&v.major, &v.minor, &v.build, &v.servicePack};
  size_t count = 0;
  size_t i = 0;
  while (true) {
    size_t dot = text.find('.', i);
    std::string_view part = text.substr(i, dot == std::string_view::npos ? text.npos : dot - i);
    if (count == 4 || part.empty()) break;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[count]);
    // The number must fill the whole part, so "7601a" is refused, as is a value too large for the
    // field.
    if (ec != std::errc() || ptr != part.data() + part.size()) break;
    ++count;
    if (dot == std::string_view::npos) {
      if (count >= 3) return v;
      break;
    }
    i = dot + 1;
  }
  return Errorf("invalid Windows version {}: want major.minor.build[.servicepack]", Quote(text));
}

std::string ProductName(const WindowsVersion& v, bool server) {
  if (v.major >= 10) {
    if (!server) return "Windows 10 Pro";  // Windows 11 keeps this text too
    // Builds are tested from the newest down, so each threshold is the first build of its release:
    // 17763 is Server 2019, while 14393 passes both tests and becomes Server 2016.
    if (v.build >= 20348) return "Windows Server 2022 Standard";
    if (v.build >= 17763) return "Windows Server 2019 Standard";
    return "Windows Server 2016 Standard";
  }
  if (v.major == 6 && v.minor == 3) return server ? "Windows Server 2012 R2 Standard" : "Windows 8.1 Pro";
  if (v.major == 6 && v.minor == 2) return server ? "Windows Server 2012 Standard" : "Windows 8 Pro";
  if (v.major == 6 && v.minor == 1) return server ? "Windows Server 2008 R2 Standard" : "Windows 7 Professional";
  return server ? "Windows Server" : "Windows";
}

// The name becomes a single folder under Users, so separators and the dot names, which would lead
// to another folder, are refused together with the characters Windows forbids in file names.
bool ValidUserName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:*?\"<>|") == std::string_view::npos;
}

// The "S-1-5-21-" prefix matters to RegistryProfiles, which recognizes user profiles by it.
std::string NewUserSid() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> d(1000000000u, 4000000000u);
  return fmt::format("S-1-5-21-{}-{}-{}-1001", d(rd), d(rd), d(rd));
}

// Paths are relative to the machine root. Only the deepest folders are listed, so whoever creates
// them must create their parents as well.
std::vector<std::string> MachineFolders(const std::string& user) {
  const std::string profile = "Users/" + user;
  return {
      "Program Files/Common Files",
      "Program Files (x86)/Common Files",
      "ProgramData/Microsoft/Windows/Start Menu/Programs/Startup",
      "Users/Public/Desktop",
      "Users/Public/Documents",
      "Users/Default/Desktop",
      "Users/Default/Documents",
      profile + "/Desktop",
      profile + "/Documents",
      profile + "/Downloads",
      profile + "/AppData/Local/Temp",
      profile + "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup",
      "Windows/Fonts",
      "Windows/System32/Tasks",
      "Windows/System32/config",
      "Windows/SysWOW64",
      "Windows/Temp",
  };
}

// Writes the machine facts where Windows keeps them.
Status WriteRegistryFacts(const std::string& root, const WindowsVersion& v, bool server,
                          const std::string& user, const std::string& sid) {
  const std::string db = posix::RegistryDatabasePath(root);
  auto set = [&](const KeyPath& key, std::string_view name, const RegValue& value) {
    return posix::StoreSetValue(db, key, name, value);
  };
  // Deleting a value that is not there counts as success, since a new machine has none of the
  // values removed below.
  auto remove = [&](const KeyPath& key, std::string_view name) -> Status {
    Status s = posix::StoreDeleteValue(db, key, name);
    if (!s && s.error().OSCode() == kErrorFileNotFound) return Ok();
    return s;
  };
  const std::string build = std::to_string(v.build);
  // The same facts go to the native view and to the WOW6432Node view that 32-bit programs read.
  for (const KeyPath& key : {
           KeyPath{"HKEY_LOCAL_MACHINE", "SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"},
           KeyPath{"HKEY_LOCAL_MACHINE", "SOFTWARE", "WOW6432Node", "Microsoft", "Windows NT",
                   "CurrentVersion"}}) {
    RETURN_IF_ERROR(posix::StoreCreateKey(db, key));
    // Creation may run again on an existing machine with another version, so each branch also
    // clears what the other would have left. 10.0.19045 writes the numbers 10 and 0 and the text
    // "6.3", where Windows froze CurrentVersion; 6.1.7601 deletes both numbers and writes "6.1".
    if (v.major >= 10) {
      RETURN_IF_ERROR(set(key, "CurrentMajorVersionNumber", RegValue::Dword(v.major)));
      RETURN_IF_ERROR(set(key, "CurrentMinorVersionNumber", RegValue::Dword(v.minor)));
      RETURN_IF_ERROR(set(key, "CurrentVersion", RegValue::Sz("6.3")));
    } else {
      RETURN_IF_ERROR(remove(key, "CurrentMajorVersionNumber"));
      RETURN_IF_ERROR(remove(key, "CurrentMinorVersionNumber"));
      RETURN_IF_ERROR(set(key, "CurrentVersion", RegValue::Sz(fmt::format("{}.{}", v.major, v.minor))));
    }
    RETURN_IF_ERROR(set(key, "CurrentBuildNumber", RegValue::Sz(build)));
    RETURN_IF_ERROR(set(key, "CurrentBuild", RegValue::Sz(build)));
    if (v.servicePack > 0) {
      RETURN_IF_ERROR(set(key, "CSDVersion", RegValue::Sz(fmt::format("Service Pack {}", v.servicePack))));
    } else {
      RETURN_IF_ERROR(remove(key, "CSDVersion"));
    }
    RETURN_IF_ERROR(set(key, "ProductName", RegValue::Sz(ProductName(v, server))));
    RETURN_IF_ERROR(set(key, "EditionID", RegValue::Sz(server ? "ServerStandard" : "Professional")));
    RETURN_IF_ERROR(set(key, "InstallationType", RegValue::Sz(server ? "Server" : "Client")));
    RETURN_IF_ERROR(set(key, "CurrentType", RegValue::Sz("Multiprocessor Free")));
    RETURN_IF_ERROR(set(key, "SystemRoot", RegValue::Sz(JoinPath(root, "Windows"))));
  }
  const KeyPath options{"HKEY_LOCAL_MACHINE", "SYSTEM", "CurrentControlSet", "Control",
                        "ProductOptions"};
  RETURN_IF_ERROR(posix::StoreCreateKey(db, options));
  RETURN_IF_ERROR(set(options, "ProductType", RegValue::Sz(server ? "ServerNT" : "WinNT")));

  // These keys get no values here; they only have to exist. The ones under `sid` form the current
  // user's hive, which is why a user must keep the same SID when creation runs again.
  for (const KeyPath& key : {
           KeyPath{"HKEY_LOCAL_MACHINE", "SOFTWARE", "Classes"},
           KeyPath{"HKEY_LOCAL_MACHINE", "SOFTWARE", "Microsoft", "Windows", "CurrentVersion",
                   "Uninstall"},
           KeyPath{"HKEY_LOCAL_MACHINE", "SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion",
                   "Fonts"},
           KeyPath{"HKEY_LOCAL_MACHINE", "SOFTWARE", "WOW6432Node", "Microsoft", "Windows",
                   "CurrentVersion", "Uninstall"},
           KeyPath{"HKEY_LOCAL_MACHINE", "SYSTEM", "CurrentControlSet", "Services"},
           KeyPath{"HKEY_LOCAL_MACHINE", "SYSTEM", "CurrentControlSet", "Hardware Profiles",
                   "Current"},
           KeyPath{"HKEY_USERS", ".DEFAULT", "Software"},
           KeyPath{"HKEY_USERS", ".DEFAULT", "Environment"},
           KeyPath{"HKEY_USERS", "S-1-5-18", "Software"},
           KeyPath{"HKEY_USERS", "S-1-5-18", "Environment"},
           KeyPath{"HKEY_USERS", sid, "Software", "Microsoft", "Windows", "CurrentVersion",
                   "Internet Settings"},
           KeyPath{"HKEY_USERS", sid, "Environment"},
           KeyPath{"HKEY_USERS", sid + "_Classes"},
       }) {
    RETURN_IF_ERROR(posix::StoreCreateKey(db, key));
  }
  // RegistryProfiles reads this entry back: the key's name is the SID and the last component of
  // ProfileImagePath is the user name, so <root>/Users/User yields "User".
  const KeyPath profile{"HKEY_LOCAL_MACHINE", "SOFTWARE", "Microsoft", "Windows NT",
                        "CurrentVersion", "ProfileList", sid};
  RETURN_IF_ERROR(posix::StoreCreateKey(db, profile));
  RETURN_IF_ERROR(set(profile, "ProfileImagePath",
                      RegValue::ExpandSz(JoinPath(JoinPath(root, "Users"), user))));
  return Ok();
}

// Serializes machine creation between processes.
class InitLock {
 public:
  // flock belongs to the open file, and each InitLock opens its own, so two threads of one process
  // exclude each other too. The call blocks until the holder is done.
  explicit InitLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~InitLock() {
    // Closing the descriptor releases the lock. The file itself stays, so that later processes
    // lock the same one.
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

Status CreateMachine(const std::string& root, const MachineSetup& setup);

struct Profile {
  std::string user;
  std::string sid;
};

// The users' profiles as the registry lists them (ProfileList), for a machine whose settings
// lost the user facts. Read only: nothing is written.
std::vector<Profile> RegistryProfiles(const std::string& root) {
  std::vector<Profile> profiles;
  if (!IsMachine(root)) return profiles;
  const std::string db = posix::RegistryDatabasePath(root);
  const KeyPath list{"HKEY_LOCAL_MACHINE", "SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion",
                     "ProfileList"};
  auto sids = posix::StoreEnumKeys(db, list);
  if (!sids) return profiles;
  for (const std::string& sid : *sids) {
    // Skips system accounts such as S-1-5-18; only SIDs of the kind NewUserSid makes belong to
    // users.
    if (!sid.starts_with("S-1-5-21-")) continue;
    KeyPath key = list;
    key.push_back(sid);
    auto path = posix::StoreQueryValue(db, key, "ProfileImagePath");
    if (!path || path->text.empty()) continue;
    profiles.push_back({BaseName(path->text), sid});
  }
  return profiles;
}

// The SID the registry gives `user`; empty when it has no profile there.
std::string RegistrySidOf(const std::string& root, const std::string& user) {
  for (const Profile& profile : RegistryProfiles(root)) {
    if (profile.user == user) return profile.sid;
  }
  return "";
}

}  // namespace

std::string MachineStoreFolder(const std::string& root) { return JoinPath(root, ".machine"); }

std::string MachineStoreFolder() { return MachineStoreFolder(MachineRoot()); }

// The mutex is held while the machine is created, so threads that ask at the same time wait and
// get the same root. For that reason this calls CreateMachine and not InitMachine, which would
// lock the mutex again. The returned reference outlives ResetMachineCaches, because growing a
// deque at its end does not move its elements.
const std::string& MachineRoot() {
  MachineState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.haveRoot) {
    std::string root = RootFromEnvironment();
    // A root that holds no machine yet gets a fresh one with the default facts. A failure
    // shows in the first call that needs the machine.
    if (!IsMachine(root)) (void)CreateMachine(root, MachineSetup{});
    state.roots.push_back(root);
    state.haveRoot = true;
  }
  return state.roots.back();
}

// Gives the root that MachineRoot would use, without creating a machine or fixing the choice:
// until MachineRoot has run, each call reads the environment again.
std::string SelectedMachineRoot() {
  MachineState& state = State();
  std::lock_guard lock(state.mutex);
  return state.haveRoot ? state.roots.back() : RootFromEnvironment();
}

// The registry is the machine: once it exists the machine is never created again, whatever
// became of its settings file, or the user's hive and every stored value would be lost.
bool IsMachine(const std::string& root) {
  std::error_code ec;
  // The overload with an error code makes an unreadable path count as no machine instead of
  // throwing.
  return std::filesystem::is_regular_file(posix::RegistryDatabasePath(root), ec);
}

namespace {
Status CreateMachine(const std::string& root, const MachineSetup& setup) {
  // The setup is checked in full before the first folder is made, so a refused one leaves nothing
  // on disk.
  ASSIGN_OR_RETURN(WindowsVersion version, ParseWindowsVersion(setup.windowsVersion));
  if (!ValidUserName(setup.userName)) {
    return Errorf("invalid user name {}", Quote(setup.userName));
  }
  // The lock file lives in this folder, so the folder has to come before the lock.
  RETURN_IF_ERROR(CreateDirectories(MachineStoreFolder(root)));
  InitLock lock(JoinPath(MachineStoreFolder(root), "init.lock"));

  // Read only once the lock is held: another process may have just finished creating this machine,
  // and then the comparison below ends the work.
  auto settings = ReadSettings(root);
  const std::string server = setup.server ? "true" : "false";
  bool same = IsMachine(root) && settings["windows-version"] == setup.windowsVersion &&
              settings["server"] == server && settings["user"] == setup.userName;
  if (same) return Ok();

  // The user keeps the SID of their hive: from the settings, else from the registry's
  // profile list; only a user the machine has never had gets a new one.
  std::string sid = settings["user"] == setup.userName ? settings["user-sid"] : "";
  // Switching from one user to another and back ends up here: the settings name only the latest
  // user, but the earlier one's ProfileList entry remains and returns the old SID.
  if (sid.empty()) sid = RegistrySidOf(root, setup.userName);
  if (sid.empty()) sid = NewUserSid();
  for (const auto& folder : MachineFolders(setup.userName)) {
    RETURN_IF_ERROR(CreateDirectories(JoinPath(root, folder)));
  }
  RETURN_IF_ERROR(WriteRegistryFacts(root, version, setup.server, setup.userName, sid));
  // The settings follow the registry, so by the time they name the new facts the registry already
  // holds them. Other settings, such as emulation switches, are carried over from the map read
  // above.
  settings["windows-version"] = setup.windowsVersion;
  settings["server"] = server;
  settings["user"] = setup.userName;
  settings["user-sid"] = sid;
  return WriteSettings(root, settings);
}
}  // namespace

// Works on the given root without making it the process's current one. The cached user is dropped
// only after a successful creation and is loaded again on next use.
Status InitMachine(const std::string& root, const MachineSetup& setup) {
  RETURN_IF_ERROR(CreateMachine(root, setup));
  // The current user may have changed.
  MachineState& state = State();
  std::lock_guard lock(state.mutex);
  state.userName.reset();
  state.userSid.reset();
  return Ok();
}

std::string SystemDrivePath() { return MachineRoot(); }

namespace {
bool IsWithin(std::string_view folder, std::string_view path) {
  if (folder == "/") return true;
  // The character after the prefix must be a slash, or "/m" would also contain "/mx/a". Reading it
  // stays in range: equality was tested first, so a path that starts with `folder` is longer here.
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}
}  // namespace

// Accepts a path on drive C: or an absolute host path and returns the host path. With the root /m,
// "C:\Windows\Temp" becomes "C:/Windows/Temp", loses its first two characters and is joined to /m
// as /m/Windows/Temp; "/m/Windows/Temp" gives the same. Links are not followed here;
// CheckInsideMachine does that.
Result<std::string> MachinePath(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  // Only compared with: no machine is created for a path that may be refused.
  const std::string root = CleanPath(SelectedMachineRoot());
  std::string host;
  const bool drive = text.size() >= 2 && text[1] == ':' &&
                     std::isalpha(static_cast<unsigned char>(text[0]));
  if (drive) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (letter != 'C') {
      return Errorf("{} is on drive {}:, which this machine does not have (its only drive is C:)",
                    Quote(path), letter);
    }
    // "C:X" is relative to the current folder of drive C:.
    if (text.size() > 2 && text[2] != '/') return Errorf("{} is not an absolute path", Quote(path));
    host = JoinPath(root, std::string_view(text).substr(2));
  } else if (IsAbsolutePath(text) && !text.starts_with("//")) {
    host = text;
  } else {
    return Errorf("{} is not an absolute path of this machine", Quote(path));
  }
  // Cleaned before the comparison, so that ".." components cannot make an outside path look as if
  // it began with the root.
  host = CleanPath(host);
  if (!IsWithin(root, host)) {
    return Errorf("{} lies outside the machine (drive C: is {})", Quote(path), root);
  }
  return host;
}

Status CheckInsideMachine(const std::string& host) {
  const std::string root = CleanPath(SelectedMachineRoot());
  std::error_code ec;
  // Both sides are resolved before they are compared; a root that is itself reached through a link
  // would otherwise seem not to contain its own files. canonical needs an existing path, so this
  // reports an error when the root has not been created.
  const std::filesystem::path realRoot = std::filesystem::canonical(root, ec);
  if (ec) return Errorf("cannot resolve the machine root {}: {}", root, ec.message());
  // The weak form resolves the part that exists and appends the rest, so a file about to be
  // created can be checked too.
  const std::filesystem::path realHost = std::filesystem::weakly_canonical(host, ec);
  if (ec) return Errorf("cannot resolve {}: {}", host, ec.message());
  if (!IsWithin(realRoot.string(), realHost.string())) {
    return Errorf("{} leads outside the machine through a link (to {})", Quote(host),
                  realHost.string());
  }
  return Ok();
}

namespace {
// The caller holds state.mutex. What is found in the registry is only cached, not written back to
// the settings.
void LoadUser(MachineState& state, const std::string& root) {
  if (state.userName) return;
  auto settings = ReadSettings(root);
  std::string user = settings["user"];
  std::string sid = settings["user-sid"];
  if (user.empty() || sid.empty()) {
    // A settings file that lost a fact: the registry still knows the user's profile.
    for (const Profile& profile : RegistryProfiles(root)) {
      // A fact that is still known must match, and a missing one matches anything. If only the SID
      // was lost, the profile with the user's name supplies it; if both were lost, the first
      // profile listed is taken.
      if ((user.empty() || profile.user == user) && (sid.empty() || profile.sid == sid)) {
        user = profile.user;
        sid = profile.sid;
        break;
      }
    }
  }
  // With no name in either place the user is "User". The SID has no such default and may stay
  // empty.
  state.userName = user.empty() ? "User" : user;
  state.userSid = sid;
}
}  // namespace

std::string CurrentUserName() {
  // Called before the lock is taken, because MachineRoot takes the same mutex.
  const std::string& root = MachineRoot();
  MachineState& state = State();
  std::lock_guard lock(state.mutex);
  LoadUser(state, root);
  return *state.userName;
}

std::string CurrentUserSid() {
  const std::string& root = MachineRoot();
  MachineState& state = State();
  std::lock_guard lock(state.mutex);
  LoadUser(state, root);
  return *state.userSid;
}

// After this the next call reads the environment again and may settle on another root. The inner
// block releases the mutex before the other caches are reset and the registry store is closed.
void ResetMachineCaches() {
  {
    MachineState& state = State();
    std::lock_guard lock(state.mutex);
    state.haveRoot = false;
    state.userName.reset();
    state.userSid.reset();
  }
  ResetCrashPoints();
  posix::StoreCloseAll();
}

// Reads the file on every call, so a change made by another process shows at once. A line "name="
// gives an empty string, while a missing name gives nullopt.
std::optional<std::string> GetMachineSetting(const std::string& root, std::string_view name) {
  auto settings = ReadSettings(root);
  auto it = settings.find(std::string(name));
  if (it == settings.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> GetMachineSetting(std::string_view name) {
  return GetMachineSetting(MachineRoot(), name);
}

Status SetMachineSetting(const std::string& root, std::string_view name, std::string_view value) {
  // Each of these would change the meaning of the line when it is read back: '=' in a name moves
  // the split, '#' can turn the line into a comment, and a newline starts another setting.
  if (name.empty() || name.find_first_of("=\n#") != std::string_view::npos ||
      value.find('\n') != std::string_view::npos) {
    return Errorf("invalid machine setting {}={}", Quote(name), Quote(value));
  }
  RETURN_IF_ERROR(CreateDirectories(MachineStoreFolder(root)));
  // The same lock as in CreateMachine. It covers the read, the change and the write, so two
  // processes that set different names do not undo each other's work.
  InitLock lock(JoinPath(MachineStoreFolder(root), "init.lock"));
  auto settings = ReadSettings(root);
  // Setting a fact to the value it already has is allowed. A missing fact reads as empty here, so
  // clearing it passes too and simply erases the entry.
  if (IsMachineFact(name) && settings[std::string(name)] != value) {
    // The registry was written from these facts; changing one here would leave the two
    // disagreeing, and removing one would lose the user's hive.
    if (value.empty()) {
      return Errorf("{} is a fact of the machine and cannot be removed", name);
    }
    return Errorf("{} is a fact of the machine: it is set by the machine's creation "
                  "(tolvar-machine init)",
                  name);
  }
  // An empty value removes the setting, after which GetMachineSetting returns nullopt for it.
  if (value.empty()) {
    settings.erase(std::string(name));
  } else {
    settings[std::string(name)] = std::string(value);
  }
  return WriteSettings(root, settings);
}

}  // namespace tolvar::platform
