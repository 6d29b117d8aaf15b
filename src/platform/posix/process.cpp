// Processes from /proc and the POSIX calls. Children are started with fork and exec and an
// error pipe, so that the parent learns why an exec failed; children started without
// waiting are reaped by a thread of their own, which keeps their exit code for
// WaitForProcess and leaves every other wait of the process alone.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/backend.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix/process_ipc.h"
#include "platform/posix/running_images.h"
#include "platform/process.h"

extern char** environ;

namespace tolvar::platform {

const ProgramTextEncoding kProgramTextEncoding = ProgramTextEncoding::kUtf8;

std::string FormatCommandLine(const std::string& executable,
                              const std::vector<std::string>& arguments) {
  // A word a POSIX shell takes as it stands, or one in single quotes (a quote inside closes
  // them, is written escaped, and opens them again).
  auto append = [](std::string& line, const std::string& word) {
    const bool plain = !word.empty() &&
                       word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-+=.,:/@%") == std::string::npos;
    if (plain) {
      line += word;
      return;
    }
    line += '\'';
    for (char c : word) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  };
  std::string line;
  append(line, executable);
  for (const std::string& argument : arguments) {
    line += ' ';
    append(line, argument);
  }
  return line;
}

std::string DescribeExitCode(int exitCode) { return std::to_string(exitCode); }

namespace {

using ipc::OsError;

bool IsNumber(const char* text) {
  if (*text == 0) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// readlink() of a /proc entry; the errno on failure.
Result<std::string> ReadProcLink(const std::string& path, int& err) {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    err = errno;
    return OsError(ipc::WinCodeFromErrno(err));
  }
  buffer.resize(static_cast<size_t>(n));
  // The executable of a process may have been replaced or removed since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buffer.size() > kDeleted.size() && buffer.ends_with(kDeleted)) {
    buffer.resize(buffer.size() - kDeleted.size());
  }
  return buffer;
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// /proc files are read with plain calls: the process list reads several per process and is
// polled every few seconds.
std::string ReadSmallFile(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// What /proc/<pid>/stat says of a live process.
struct ProcStat {
  char state = '?';
  long ppid = 0;
  unsigned long long start = 0;  // start time since boot, in clock ticks
};

std::optional<ProcStat> ReadProcStat(const std::string& base) {
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
  std::string stat = ReadSmallFile(base + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;  // gone meanwhile
  std::istringstream rest(stat.substr(close + 1));
  ProcStat parsed;
  rest >> parsed.state >> parsed.ppid;
  std::string skip;
  for (int field = 5; field < 22 && rest >> skip; ++field) {
  }
  rest >> parsed.start;
  return parsed;
}

// ---- Machines -------------------------------------------------------------------------------
//
// Each machine is a world of its own. A process belongs to the machine whose root holds its
// executable, else to the machine its environment names (TOLVAR_MACHINE_ROOT); a process of
// neither kind is one of the host's and shows on every machine as a system process. Processes
// of another machine are neither listed nor reachable from this one.

enum class Membership { ThisMachine, System, OtherMachine };

std::string Canonical(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  return CleanPath(path);
}

// The root a process's environment names, canonical; empty when it names none. The
// environment of a process is fixed at its start, so the answer is kept for as long as the
// same process (identifier, start time and executable) lives: a snapshot polled every few
// seconds reads each environment once.
struct EnvironmentRoots {
  struct Entry {
    unsigned long long start = 0;
    std::string exe;
    std::string root;
  };
  std::mutex mutex;
  std::unordered_map<DWORD, Entry> entries;
};
EnvironmentRoots& Environments() {
  static auto* roots = new EnvironmentRoots;
  return *roots;
}

std::string ReadEnvironmentRoot(DWORD pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string environment = ReadSmallFile(base + "/environ");
  constexpr std::string_view kName = "TOLVAR_MACHINE_ROOT=";
  std::string_view rest = environment;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(kName) && entry.size() > kName.size()) {
      std::string root(entry.substr(kName.size()));
      if (!IsAbsolutePath(root)) {
        int err = 0;
        auto cwd = ReadProcLink(base + "/cwd", err);
        root = JoinPath(cwd ? *cwd : "/", root);
      }
      return Canonical(root);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

// Classifies processes for one look at /proc; folder answers are kept for that look only.
class Classifier {
 public:
  Classifier() : self_(static_cast<DWORD>(::getpid())), root_(Canonical(SelectedMachineRoot())) {}

  Membership Of(DWORD pid, const ProcStat& stat, const std::string& exe) {
    if (pid == self_) return Membership::ThisMachine;
    if (!exe.empty()) {
      const std::string machine = MachineHolding(DirName(exe));
      if (!machine.empty()) return machine == root_ ? Membership::ThisMachine : Membership::OtherMachine;
    }
    const std::string named = EnvironmentRoot(pid, stat, exe);
    if (named.empty()) return Membership::System;
    return named == root_ ? Membership::ThisMachine : Membership::OtherMachine;
  }

 private:
  // The nearest folder at or above `folder` that is a machine root; empty when none.
  const std::string& MachineHolding(const std::string& folder) {
    auto found = folders_.find(folder);
    if (found != folders_.end()) return found->second;
    std::string result;
    if (folder == root_ || IsMachine(folder)) {
      result = folder;
    } else {
      const std::string parent = DirName(folder);
      if (parent != folder && IsAbsolutePath(parent)) result = MachineHolding(parent);
    }
    return folders_[folder] = result;
  }

  std::string EnvironmentRoot(DWORD pid, const ProcStat& stat, const std::string& exe) {
    EnvironmentRoots& roots = Environments();
    {
      std::lock_guard lock(roots.mutex);
      auto it = roots.entries.find(pid);
      if (it != roots.entries.end() && it->second.start == stat.start && it->second.exe == exe) {
        return it->second.root;
      }
    }
    std::string root = ReadEnvironmentRoot(pid);
    std::lock_guard lock(roots.mutex);
    if (roots.entries.size() > 65536) roots.entries.clear();
    roots.entries[pid] = {stat.start, exe, root};
    return root;
  }

  DWORD self_;
  std::string root_;
  std::unordered_map<std::string, std::string> folders_;
};

// Forgets the environments of processes that a full look at /proc no longer found.
void KeepEnvironmentsOf(const std::vector<DWORD>& live) {
  EnvironmentRoots& roots = Environments();
  std::unordered_map<DWORD, bool> seen;
  for (DWORD pid : live) seen[pid] = true;
  std::lock_guard lock(roots.mutex);
  for (auto it = roots.entries.begin(); it != roots.entries.end();) {
    it = seen.count(it->first) ? std::next(it) : roots.entries.erase(it);
  }
}

// Whether the process exists, is alive and may be seen from this machine.
bool VisibleHere(DWORD pid) {
  if (pid == 0) return false;
  const std::string base = "/proc/" + std::to_string(pid);
  auto stat = ReadProcStat(base);
  // A zombie has ended already; it only waits for its parent to collect it.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return false;
  int err = 0;
  auto exe = ReadProcLink(base + "/exe", err);
  Classifier classifier;
  return classifier.Of(pid, *stat, exe ? *exe : std::string()) != Membership::OtherMachine;
}

}  // namespace

// ---- Running images -------------------------------------------------------------------------

namespace posix {
namespace {

struct ImageKey {
  dev_t device;
  ino_t inode;
  bool operator==(const ImageKey&) const = default;
};
struct ImageKeyHash {
  size_t operator()(const ImageKey& key) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(key.device) * 0x9e3779b97f4a7c15ULL ^
                                 static_cast<uint64_t>(key.inode));
  }
};
// Each image with the processes that ran it when the table was taken.
using ImageTable = std::unordered_map<ImageKey, std::vector<DWORD>, ImageKeyHash>;

// How long a table answers for the whole process: long enough that removing files one by
// one does not look at every process each time, short against a program's start.
constexpr std::chrono::milliseconds kImageTableLifetime(500);

std::optional<ImageKey> ImageOf(DWORD pid) {
  struct stat st{};
  // The link leads to the image's inode even when its name has been removed.
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return std::nullopt;
  return ImageKey{st.st_dev, st.st_ino};
}

std::shared_ptr<const ImageTable> TakeImageTable() {
  auto table = std::make_shared<ImageTable>();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (dirent* entry = ::readdir(dir)) {
    if (!IsNumber(entry->d_name)) continue;
    const DWORD pid = static_cast<DWORD>(std::strtoul(entry->d_name, nullptr, 10));
    // An ended process (a zombie) has no image any more.
    if (auto image = ImageOf(pid)) (*table)[*image].push_back(pid);
  }
  ::closedir(dir);
  return table;
}

struct SharedImageTable {
  std::mutex mutex;
  std::shared_ptr<const ImageTable> table;
  std::chrono::steady_clock::time_point taken;
};
SharedImageTable& SharedImages() {
  static auto* shared = new SharedImageTable;
  return *shared;
}

thread_local std::shared_ptr<const ImageTable>* tlsScopeTable = nullptr;

std::shared_ptr<const ImageTable> CurrentImageTable() {
  if (tlsScopeTable != nullptr) {
    if (!*tlsScopeTable) *tlsScopeTable = TakeImageTable();
    return *tlsScopeTable;
  }
  // Real time, not the process clock: a virtual clock that stands still must not keep a
  // table for ever.
  SharedImageTable& shared = SharedImages();
  std::lock_guard lock(shared.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!shared.table || now - shared.taken > kImageTableLifetime) {
    shared.table = TakeImageTable();
    shared.taken = now;
  }
  return shared.table;
}

}  // namespace

bool IsRunningImage(dev_t device, ino_t inode) {
  const ImageKey key{device, inode};
  auto table = CurrentImageTable();
  auto found = table->find(key);
  if (found == table->end()) return false;
  for (DWORD pid : found->second) {
    // Still alive, still running this image, and one of this machine's.
    if (ImageOf(pid) == key && VisibleHere(pid)) return true;
  }
  return false;
}

RunningImagesScope::RunningImagesScope() {
  if (tlsScopeTable == nullptr) {
    tlsScopeTable = new std::shared_ptr<const ImageTable>();
    owner_ = true;
  }
}

RunningImagesScope::~RunningImagesScope() {
  if (owner_) {
    delete tlsScopeTable;
    tlsScopeTable = nullptr;
  }
}

void ForgetRunningImages() {
  SharedImageTable& shared = SharedImages();
  std::lock_guard lock(shared.mutex);
  shared.table.reset();
  if (tlsScopeTable != nullptr) tlsScopeTable->reset();
}

}  // namespace posix

namespace {

// Process-wide record of the children started without waiting: their reaper threads and
// the exit codes they collected.
struct ChildrenState {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<pid_t, std::optional<int>> exitCodes;  // nullopt while running
};
ChildrenState& Children() {
  static ChildrenState* state = new ChildrenState;  // outlives reaper threads at exit
  return *state;
}

// Windows exit codes have 32 bits, Linux ones 8. A program that ends with a wider code
// (ExitProcess) leaves it in the machine's store under its process number and exits with
// kWideExitStatus; its parent reads the record back when it reaps it.
constexpr int kWideExitStatus = 255;

std::string WideExitCodePath(pid_t pid) {
  return MachineStoreFolder() + "/exit-codes/" + std::to_string(pid);
}

int ReadWideExitCode(pid_t pid) {
  const std::string path = WideExitCodePath(pid);
  std::ifstream in(path);
  unsigned long long code = 0;
  if (!(in >> code)) return kWideExitStatus;
  in.close();
  ::unlink(path.c_str());
  return static_cast<int>(static_cast<uint32_t>(code));
}

int ExitCodeOf(pid_t pid, int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == kWideExitStatus ? ReadWideExitCode(pid) : code;
  }
  // Killed by a signal: the shell's convention, 128 + signal.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

Result<int> WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return OsError(ipc::WinCodeFromErrno(errno));
  }
  return ExitCodeOf(pid, status);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A bare name is looked for in the current folder, then in PATH, as given and with ".exe".
std::string ResolveExecutable(const std::string& executable,
                              const std::optional<std::vector<std::string>>& /*environment*/) {
  if (executable.find('/') != std::string::npos) return executable;
  std::vector<std::string> names = {executable};
  if (executable.find('.') == std::string::npos) names.push_back(executable + ".exe");
  std::vector<std::string> folders = {"."};
  const char* path = std::getenv("PATH");
  std::stringstream parts(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(parts, folder, ':')) folders.push_back(folder.empty() ? "." : folder);
  for (const std::string& f : folders) {
    for (const std::string& name : names) {
      std::string candidate = f + "/" + name;
      if (IsExecutableFile(candidate)) return f == "." ? "./" + name : candidate;
    }
  }
  // Something by that name that cannot run still says more than "not found".
  for (const std::string& f : folders) {
    std::string candidate = f + "/" + executable;
    if (Exists(candidate)) return candidate;
  }
  return executable;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { Close(); }
  void Close() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

enum class Streams { Null, Capture, Inherit };

struct Started {
  pid_t pid = -1;
};

// Forks and execs. The child reports a failed chdir or exec on the error pipe (stage and
// errno), which closes by itself on a successful exec.
Result<Started> Spawn(const ProcessStartInfo& info, Streams streams, Pipe& out, Pipe& err) {
  const std::string path = ResolveExecutable(info.executable, info.environment);
  if (!info.workingDirectory.empty()) {
    struct stat st{};
    if (::stat(info.workingDirectory.c_str(), &st) != 0) {
      return Error::PathError("chdir", info.workingDirectory, OsError(ipc::WinCodeFromErrno(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Error::PathError("chdir", info.workingDirectory, OsError(kErrorDirectory));
    }
  }
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argStrings;
  argStrings.push_back(path);
  for (const auto& a : info.arguments) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** envArray = environ;
  if (info.environment) {
    envStrings = *info.environment;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArray = envp.data();
  }
  const char* workdir = info.workingDirectory.empty() ? nullptr : info.workingDirectory.c_str();

  if (streams == Streams::Capture && (!out.Open() || !err.Open())) {
    return OsError(ipc::WinCodeFromErrno(errno));
  }
  Pipe status;
  if (!status.Open()) return OsError(ipc::WinCodeFromErrno(errno));

  pid_t pid = ::fork();
  if (pid < 0) return OsError(ipc::WinCodeFromErrno(errno));
  if (pid == 0) {
    auto fail = [&](int stage) {
      int report[2] = {stage, errno};
      (void)!::write(status.write, report, sizeof report);
      ::_exit(127);
    };
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(0);
    ::dup2(null, 0);
    if (streams == Streams::Capture) {
      ::dup2(out.write, 1);
      ::dup2(err.write, 2);
    } else if (streams == Streams::Null) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Descriptors of other threads (windows, listeners, files) stay with the parent.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (workdir != nullptr && ::chdir(workdir) != 0) fail(1);
    ::execve(argv[0], argv.data(), envArray);
    fail(2);
  }
  ::close(status.write);
  status.write = -1;
  if (out.write >= 0) {
    ::close(out.write);
    out.write = -1;
  }
  if (err.write >= 0) {
    ::close(err.write);
    err.write = -1;
  }
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(status.read, report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof report)) {
    int statusCode = 0;
    ::waitpid(pid, &statusCode, 0);
    DWORD code = ipc::WinCodeFromErrno(report[1]);
    if (report[0] == 1) return Error::PathError("chdir", info.workingDirectory, OsError(code));
    return Error::PathError("exec", info.executable, OsError(code));
  }
  // The program runs its image now: the next file check of this process must see it.
  posix::ForgetRunningImages();
  return Started{pid};
}

}  // namespace

Result<std::vector<PROCESSENTRY32W>> SnapshotProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return OsError(ipc::WinCodeFromErrno(errno));
  std::vector<PROCESSENTRY32W> entries;
  entries.reserve(50);
  std::vector<DWORD> live;
  Classifier classifier;
  while (dirent* entry = ::readdir(dir)) {
    if (!IsNumber(entry->d_name)) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    auto stat = ReadProcStat(base);
    if (!stat) continue;
    // A zombie has ended; it only waits for its parent to collect it.
    if (stat->state == 'Z' || stat->state == 'X') continue;
    PROCESSENTRY32W process;
    process.th32ProcessID = static_cast<DWORD>(std::strtoul(entry->d_name, nullptr, 10));
    process.th32ParentProcessID = static_cast<DWORD>(stat->ppid);
    live.push_back(process.th32ProcessID);
    int err = 0;
    auto exe = ReadProcLink(base + "/exe", err);
    const std::string exePath = exe ? *exe : std::string();
    if (classifier.Of(process.th32ProcessID, *stat, exePath) == Membership::OtherMachine) continue;
    if (!exePath.empty()) {
      process.szExeFile = BaseNameOf(exePath);
    } else {
      std::string comm = ReadSmallFile(base + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      process.szExeFile = comm;
    }
    entries.push_back(std::move(process));
  }
  ::closedir(dir);
  KeepEnvironmentsOf(live);
  if (entries.empty()) return Error("Error retrieving process info.");
  return entries;
}

Result<std::vector<MODULEENTRY32W>> SnapshotModules(DWORD pid) {
  if (!VisibleHere(pid)) return OsError(kErrorInvalidParameter);
  const std::string base = "/proc/" + std::to_string(pid);
  int err = 0;
  auto exe = ReadProcLink(base + "/exe", err);
  if (!exe) {
    if (err == ENOENT) return OsError(kErrorInvalidParameter);
    return exe.error();
  }
  std::vector<MODULEENTRY32W> modules;
  modules.reserve(50);
  modules.push_back({BaseNameOf(*exe), *exe});
  // The shared objects mapped into the process follow, once each, in mapping order.
  std::ifstream maps(base + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.ends_with(" (deleted)") || path == *exe) continue;
    if (path.find(".so") == std::string::npos) continue;
    bool seen = false;
    for (const auto& m : modules) seen = seen || m.szExePath == path;
    if (!seen) modules.push_back({BaseNameOf(path), path});
  }
  return modules;
}

Result<ProcessHandle> OpenProcess(DWORD pid) {
  if (pid == 0 || !ProcessExists(pid)) return OsError(kErrorInvalidParameter);
  return ProcessHandle{pid};
}

Result<std::string> QueryFullProcessImageNameW(const ProcessHandle& process) {
  if (!VisibleHere(process.pid)) return OsError(kErrorInvalidParameter);
  int err = 0;
  auto exe = ReadProcLink("/proc/" + std::to_string(process.pid) + "/exe", err);
  if (!exe) {
    if (err == ENOENT) return OsError(kErrorInvalidParameter);
    return exe.error();
  }
  return exe;
}

Status CloseHandle(const ProcessHandle& /*process*/) { return Ok(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

Status TerminateProcess(DWORD pid, UINT /*exitCode*/) {
  // Linux gives no way to choose another process's exit code: a killed process reports
  // the signal (137 to a parent that waits here).
  // Another machine's process does not exist for this one.
  if (pid == 0 || !VisibleHere(pid)) return OsError(kErrorInvalidParameter);
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return OsError(errno == ESRCH ? kErrorInvalidParameter : ipc::WinCodeFromErrno(errno));
  }
  return Ok();
}

bool ProcessExists(DWORD pid) { return VisibleHere(pid); }

Result<DWORD> CreateProcessW(const ProcessStartInfo& info) {
  Pipe out, err;
  auto& children = Children();
  // The child is recorded before its reaper can run, under the same lock.
  std::unique_lock lock(children.mutex);
  ASSIGN_OR_RETURN(Started started,
                   Spawn(info, info.inheritStandardStreams ? Streams::Inherit : Streams::Null, out, err));
  children.exitCodes[started.pid] = std::nullopt;
  lock.unlock();
  std::thread([pid = started.pid] {
    auto code = WaitChild(pid);
    auto& state = Children();
    std::lock_guard guard(state.mutex);
    state.exitCodes[pid] = code ? *code : 1;
    state.changed.notify_all();
  }).detach();
  return static_cast<DWORD>(started.pid);
}

Result<int> WaitForProcess(DWORD pid) {
  auto& children = Children();
  std::unique_lock lock(children.mutex);
  auto it = children.exitCodes.find(static_cast<pid_t>(pid));
  if (it == children.exitCodes.end()) return OsError(kErrorInvalidParameter);
  children.changed.wait(lock, [&] { return children.exitCodes[static_cast<pid_t>(pid)].has_value(); });
  int code = *children.exitCodes[static_cast<pid_t>(pid)];
  children.exitCodes.erase(static_cast<pid_t>(pid));
  return code;
}

Result<std::optional<int>> GetExitCodeProcess(DWORD pid) {
  auto& children = Children();
  std::lock_guard lock(children.mutex);
  auto it = children.exitCodes.find(static_cast<pid_t>(pid));
  if (it == children.exitCodes.end()) return OsError(kErrorInvalidParameter);
  std::optional<int> code = it->second;
  if (code) children.exitCodes.erase(it);
  return code;
}

Result<ProcessOutcome> RunProcess(const ProcessStartInfo& info) {
  Pipe out, err;
  ASSIGN_OR_RETURN(Started started, Spawn(info, Streams::Capture, out, err));
  // Both pipes are drained together, so a child that fills one while we read the other
  // cannot block either side. The child's end is watched too: a program that leaves a
  // background process holding the pipes (a service it started) must not keep us waiting.
  ProcessOutcome outcome;
  int exitWatch = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
  pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {exitWatch, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.standardOutput, &outcome.standardError};
  int open = 2;
  bool exited = false;
  char buffer[65536];
  while (open > 0) {
    int r = ::poll(fds, exitWatch >= 0 && !exited ? 3 : 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!exited && exitWatch >= 0 && fds[2].revents != 0) {
      // What the child wrote is in the pipes now: take it without waiting for more.
      exited = true;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents == 0 && !exited)) continue;
      for (;;) {
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          if (const auto& sink = i == 0 ? info.onStandardOutput : info.onStandardError) {
            sink(std::string_view(buffer, static_cast<size_t>(n)));
          } else {
            sinks[i]->append(buffer, static_cast<size_t>(n));
          }
          if (!exited) break;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && !exited) break;
        fds[i].fd = -1;  // end of stream, or nothing left after the child's end
        --open;
        break;
      }
    }
  }
  if (exitWatch >= 0) ::close(exitWatch);
  ASSIGN_OR_RETURN(outcome.exitCode, WaitChild(started.pid));
  return outcome;
}

namespace {

// ioprio_set/ioprio_get: not wrapped by glibc.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

// The values from before BeginBackgroundMode, for EndBackgroundMode.
struct BackgroundState {
  std::mutex mutex;
  bool active = false;
  int nice = 0;
  int ioprio = 0;
};
BackgroundState& Background() {
  static BackgroundState state;
  return state;
}

// Linux keeps both priorities per thread: every thread of the process is changed.
Status ForEachThread(const std::function<int(pid_t)>& apply) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return OsError(ipc::WinCodeFromErrno(errno));
  int failure = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (!IsNumber(entry->d_name)) continue;
    pid_t tid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (apply(tid) != 0 && errno != ESRCH) failure = errno;
  }
  ::closedir(dir);
  if (failure != 0) return OsError(ipc::WinCodeFromErrno(failure));
  return Ok();
}

}  // namespace

Status BeginBackgroundMode() {
  auto& state = Background();
  std::lock_guard lock(state.mutex);
  if (state.active) return Ok();
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return OsError(ipc::WinCodeFromErrno(errno));
  long ioprio = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
  if (ioprio < 0) return OsError(ipc::WinCodeFromErrno(errno));
  state.nice = nice;
  state.ioprio = static_cast<int>(ioprio);
  const int idle = kIoprioClassIdle << kIoprioClassShift;
  RETURN_IF_ERROR(ForEachThread([&](pid_t tid) {
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, idle) != 0) return -1;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
  }));
  state.active = true;
  return Ok();
}

Status EndBackgroundMode() {
  auto& state = Background();
  std::lock_guard lock(state.mutex);
  if (!state.active) return Ok();
  // Raising the CPU priority again needs CAP_SYS_NICE (or RLIMIT_NICE): without it this
  // fails with access denied and the process stays at the lower priority.
  Status restored = ForEachThread([&](pid_t tid) {
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, state.ioprio) != 0) return -1;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), state.nice);
  });
  if (restored) state.active = false;
  return restored;
}

std::vector<std::string> GetCommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::map<std::string, std::string> GetEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
  }
  return variables;
}

std::optional<std::string> GetEnvironmentVariableW(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void ExitProcess(UINT exitCode) {
  std::fflush(nullptr);
  if (exitCode >= static_cast<UINT>(kWideExitStatus)) {
    const std::string folder = MachineStoreFolder() + "/exit-codes";
    ::mkdir(folder.c_str(), 0777);
    std::ofstream(WideExitCodePath(::getpid())) << exitCode;
    ::_exit(kWideExitStatus);
  }
  ::_exit(static_cast<int>(exitCode));
}

namespace backend {

void KillCurrentProcess() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();  // the signal cannot be caught: nothing after this runs
}

}  // namespace backend

}  // namespace tolvar::platform
