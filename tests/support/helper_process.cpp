/*
 * Lets one test program play both sides of a test: it starts copies of itself as helpers, and
 * those copies recognise their role and run it instead of the tests. Start passes the mode and
 * folder through environment variables, HelperCommand through arguments, and the dispatch
 * functions read them back and end the process with the helper's result. Parent and helper then
 * talk only through two files in the shared folder: "facts", which Ready polls for, and "log",
 * which Log and WaitLog read.
 */
#include "support/helper_process.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "support/test_support.h"

namespace tolvar::platform::testing {

// A file that cannot be opened gives the same empty string as an empty one; Ready and WaitLog rely
// on this to poll for files not yet written.
std::string ReadFile(const std::string& path) {
  auto file = File::Open(path, kOpenReadOnly);
  if (!file) return {};
  std::string content;
  uint8_t buffer[4096];
  for (;;) {
    auto n = file->Read(buffer);
    if (!n || *n == 0) break;
    content.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return content;
}

void WriteFile(const std::string& path, const std::string& content) {
  auto file = File::Open(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate);
  if (file) (void)file->Write(content);
}

void AppendLine(const std::string& path, const std::string& line) {
  // Keeps threads of this process from writing at once; each line goes out with its break in a
  // single append.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto file = File::Open(path, kOpenWriteOnly | kOpenCreate | kOpenAppend);
  if (file) (void)file->Write(line + "\n");
}

// Written whole, then renamed, so that a reader never sees half a line.
void WriteFacts(const std::string& folder, const std::string& facts) {
  // The added line break makes even empty facts a non-empty file, so Ready returns "" instead of
  // waiting on.
  WriteFile(JoinPath(folder, "facts.tmp"), facts + "\n");
  (void)MoveFileExW(JoinPath(folder, "facts.tmp"), JoinPath(folder, "facts"));
}

namespace {

constexpr const char* kCommandFlag = "--tolvar-helper";

}  // namespace

std::string SelfPath() {
  auto self = GetModuleFileNameW();
  return self ? *self : std::string();
}

int DispatchHelper(const std::string& mode, int (*run)(const std::string& folder)) {
  const char* current = std::getenv("TOLVAR_IPC_HELPER");
  if (current != nullptr) {
    // Returning 0 lets the initializers of other modes have their turn; only the matching one runs
    // and never returns.
    if (mode != current) return 0;
    ExitProcess(static_cast<UINT>(run(std::getenv("TOLVAR_IPC_FOLDER"))));
  }
  // Started by the service manager: the copy's folder is the helper's.
  if (mode == "service" && tolvar::testing::ProcessArguments() == std::vector<std::string>{"service"}) {
    ExitProcess(static_cast<UINT>(run(DirName(SelfPath()))));
  }
  return 0;
}

int DispatchCommand(const std::string& mode, int (*run)(const std::vector<std::string>& arguments)) {
  std::vector<std::string> arguments = tolvar::testing::ProcessArguments();
  // HelperCommand("echo", {"a"}) gives "--tolvar-helper echo a"; mode "echo" matches here, and run
  // gets just {"a"}.
  if (arguments.size() < 2 || arguments[0] != kCommandFlag || arguments[1] != mode) return 0;
  arguments.erase(arguments.begin(), arguments.begin() + 2);
  tolvar::testing::BinaryStandardStreams();
  ExitProcess(static_cast<UINT>(run(arguments)));
}

ProcessStartInfo HelperCommand(const std::string& mode, std::vector<std::string> arguments) {
  ProcessStartInfo info;
  info.executable = SelfPath();
  info.arguments = {kCommandFlag, mode};
  info.arguments.insert(info.arguments.end(), arguments.begin(), arguments.end());
  return info;
}

std::string MakeTempFolder(const std::string& hint) {
  static std::atomic<int> counter = 0;
  const char* root = std::getenv("TOLVAR_MACHINE_ROOT");
  if (root == nullptr || !tolvar::testing::MachineFactsFollowSetup()) {
    return tolvar::testing::MakeTempFolder(fmt::format("tolvar-{}-", hint));
  }
  // The process id separates test programs running at once, the counter separates folders within
  // one.
  std::string folder = JoinPath(root, fmt::format("test-{}-{}-{}", hint, GetCurrentProcessId(), counter++));
  (void)CreateDirectories(folder);
  return folder;
}

std::string ServiceHelperCopy(const std::string& hint) {
  const std::string folder = MakeTempFolder(hint);
  const std::string copy = JoinPath(folder, BaseName(SelfPath()));
  WriteFile(copy, ReadFile(SelfPath()));
  (void)SetFilePermissions(copy, 0755);
  return copy;
}

Result<Helper> Helper::Start(const std::string& mode, std::map<std::string, std::string> extra) {
  std::string folder = MakeTempFolder(mode);
  auto variables = GetEnvironment();
  variables["TOLVAR_IPC_HELPER"] = mode;
  variables["TOLVAR_IPC_FOLDER"] = folder;
  // Applied last, so an extra variable replaces an inherited one of the same name.
  for (auto& [k, v] : extra) variables[k] = v;
  ProcessStartInfo info;
  info.executable = SelfPath();
  info.environment.emplace();
  for (auto& [k, v] : variables) info.environment->push_back(k + "=" + v);
  info.inheritStandardStreams = true;
  ASSIGN_OR_RETURN(DWORD pid, CreateProcessW(info));
  return Helper(pid, folder);
}

Helper::Helper(Helper&& other) noexcept
    : pid_(other.pid_), folder_(std::move(other.folder_)), child_(other.child_), waited_(other.waited_) {
  // The moved-from object must not kill the process that the new object now owns.
  other.waited_ = true;
}

Helper::~Helper() {
  if (!waited_) Kill();
}

Result<std::string> Helper::Ready() {
  for (int i = 0; i < 1000; ++i) {
    std::string facts = ReadFile(JoinPath(folder_, "facts"));
    if (!facts.empty()) return facts.substr(0, facts.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error("helper did not get ready");
}

std::vector<std::string> Helper::Log() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(JoinPath(folder_, "log")));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A timeout is no error: the shorter log comes back, so the caller must check its size.
std::vector<std::string> Helper::WaitLog(size_t lines) const {
  for (int i = 0; i < 1000; ++i) {
    auto log = Log();
    if (log.size() >= lines) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Log();
}

Result<int> Helper::Wait() {
  // Set before waiting, so that whatever the outcome, Kill and the destructor do nothing
  // afterwards.
  waited_ = true;
  if (child_) return WaitForProcess(pid_);
  // 3000 rounds of 10 ms: about 30 s for a process that is not our child.
  for (int i = 0; i < 3000 && ProcessExists(pid_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ProcessExists(pid_)) return Error("the helper did not end");
  return 0;
}

void Helper::Kill() {
  // After a wait the process id may belong to another process, so it must not be terminated again.
  if (waited_) return;
  (void)TerminateProcess(pid_, 1);
  (void)Wait();
}

}  // namespace tolvar::platform::testing
