/*
 * Runs parts of a test in separate processes, which are further copies of the test program started
 * with a mode and a folder in their environment. In such a copy DispatchHelper recognises its
 * mode, runs that part and exits. The two sides meet in the folder: the helper publishes one line
 * of facts, which Ready waits for, and appends to a log, which Log and WaitLog read. A Helper owns
 * its process, and unless Wait, Kill or a move has ended that ownership, its destructor kills the
 * process.
 */
#include "helper_process.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"

namespace tolvar::platform::testing {
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, and Ready and Log count on this while the helper
// has written nothing yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void AppendLine(const std::string& path, const std::string& line) {
  // Keeps lines from threads of this process apart. The stream closes on return, so the line is in
  // the file before the caller goes on.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

// Written whole, then renamed, so that a reader never sees half a line.
void WriteFacts(const std::string& folder, const std::string& facts) {
  WriteFile(folder + "/facts.tmp", facts + "\n");
  fs::rename(folder + "/facts.tmp", folder + "/facts");
}

namespace {

std::string gRoot;

void RemoveRoot() {
  std::error_code ignored;
  fs::remove_all(gRoot, ignored);
}

// Runs before the tests: a helper does its part and leaves; the test program itself gets
// a machine root of its own that its helpers share.
int Dispatch() {
  const char* mode = std::getenv("TOLVAR_IPC_HELPER");
  if (mode == nullptr) {
    // A root that is already set is used as it is and not removed at exit.
    if (std::getenv("TOLVAR_MACHINE_ROOT") == nullptr) {
      gRoot = (fs::temp_directory_path() / fmt::format("tolvar-ipc-{:x}", std::random_device{}())).string();
      fs::create_directories(gRoot);
      ::setenv("TOLVAR_MACHINE_ROOT", gRoot.c_str(), 1);
      std::atexit(RemoveRoot);
    }
    return 0;
  }
  // The modes belong to the test files, which dispatch them with DispatchHelper.
  return 0;
}

const int kDispatched = Dispatch();

}  // namespace

// Returns 0 when the mode is another one, so several calls can stand in a row. On a match the
// result of run becomes the exit code. This happens during static initialization, so run can count
// only on objects of its own file defined above the call.
int DispatchHelper(const std::string& mode, int (*run)(const std::string& folder)) {
  const char* current = std::getenv("TOLVAR_IPC_HELPER");
  if (current == nullptr || mode != current) return 0;
  ExitProcess(static_cast<UINT>(run(std::getenv("TOLVAR_IPC_FOLDER"))));
}

std::string MakeTempFolder(const std::string& hint) {
  static std::atomic<int> counter = 0;
  std::string root = std::getenv("TOLVAR_MACHINE_ROOT");
  // The process number separates programs that share the root, the counter separates calls within
  // one: test-window-4242-0, then test-window-4242-1.
  std::string folder = fmt::format("{}/test-{}-{}-{}", root, hint, GetCurrentProcessId(), counter++);
  fs::create_directories(folder);
  return folder;
}

Result<Helper> Helper::Start(const std::string& mode, std::map<std::string, std::string> extra) {
  (void)kDispatched;
  std::string folder = MakeTempFolder(mode);
  ASSIGN_OR_RETURN(ProcessHandle self, OpenProcess(GetCurrentProcessId()));
  ASSIGN_OR_RETURN(std::string exe, QueryFullProcessImageNameW(self));
  // The list replaces the child's environment, so the present variables are copied in first.
  auto variables = GetEnvironment();
  variables["TOLVAR_IPC_HELPER"] = mode;
  variables["TOLVAR_IPC_FOLDER"] = folder;
  // Applied last, so an entry here wins over an inherited variable of the same name.
  for (auto& [k, v] : extra) variables[k] = v;
  ProcessStartInfo info;
  info.executable = exe;
  info.environment.emplace();
  for (auto& [k, v] : variables) info.environment->push_back(k + "=" + v);
  info.inheritStandardStreams = true;
  ASSIGN_OR_RETURN(DWORD pid, CreateProcessW(info));
  return Helper(pid, folder);
}

Helper::Helper(Helper&& other) noexcept
    : pid_(other.pid_), folder_(std::move(other.folder_)), waited_(other.waited_) {
  // Otherwise the moved-from object's destructor would kill the process that the new owner holds.
  other.waited_ = true;
}

Helper::~Helper() {
  if (!waited_) Kill();
}

Result<std::string> Helper::Ready() {
  // About ten seconds in all. A helper that ends without writing facts is noticed only when they
  // run out.
  for (int i = 0; i < 1000; ++i) {
    std::string facts = ReadFile(folder_ + "/facts");
    if (!facts.empty()) return facts.substr(0, facts.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error("helper did not get ready");
}

std::vector<std::string> Helper::Log() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(folder_ + "/log"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Helper::WaitLog(size_t lines) const {
  for (int i = 0; i < 1000; ++i) {
    auto log = Log();
    if (log.size() >= lines) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The time is up: the caller gets what there is and has to check the size.
  return Log();
}

Result<int> Helper::Wait() {
  waited_ = true;
  return WaitForProcess(pid_);
}

void Helper::Kill() {
  // After a wait the number may belong to another process, so it must not be terminated again.
  if (waited_) return;
  (void)TerminateProcess(pid_, 1);
  (void)Wait();
}

}  // namespace tolvar::platform::testing
