// Machines of one host are worlds apart: processes, temporary files and locks of one machine
// are not those of another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "support/temp_machine.h"

namespace tolvar::platform {
namespace {

namespace fs = std::filesystem;
using tolvar::testing::TempMachine;

void UseMachine(const std::string& root) {
  setenv("TOLVAR_MACHINE_ROOT", root.c_str(), 1);
  ResetMachineCaches();
}

// A second machine beside the test's current one, removed at the end.
class OtherMachine {
 public:
  OtherMachine() {
    std::string pattern = (fs::temp_directory_path() / "tolvar-other-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    auto made = InitMachine(root_, MachineSetup{});
    EXPECT_TRUE(made.has_value()) << made.error().message();
  }
  ~OtherMachine() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

std::string HostProgram(const std::string& name) {
  for (const char* folder : {"/usr/bin/", "/bin/"}) {
    if (fs::exists(folder + name)) return folder + name;
  }
  return name;
}

// A copy of a host program placed inside a machine, under the updater's name.
std::string PlaceProgram(const std::string& root) {
  const std::string folder = JoinPath(root, "Program Files/Tolvar");
  EXPECT_TRUE(CreateDirectories(folder).has_value());
  const std::string path = JoinPath(folder, "tolvar-update.exe");
  fs::copy_file(HostProgram("sleep"), path, fs::copy_options::overwrite_existing);
  return path;
}

bool Listed(DWORD pid) {
  auto snapshot = SnapshotProcesses();
  EXPECT_TRUE(snapshot.has_value());
  return std::any_of(snapshot->begin(), snapshot->end(),
                     [&](const PROCESSENTRY32W& p) { return p.th32ProcessID == pid; });
}

TEST(MachineWorlds, ProcessesOfAnotherMachineAreNeitherListedNorReached) {
  TempMachine machine;
  const std::string here = machine.root();
  OtherMachine other;
  const std::string sleep = HostProgram("sleep");
  struct Case {
    const char* name;
    std::string executable;
    std::vector<std::string> environment;
    bool here;   // belongs to the test's machine
    bool other;  // belongs to the other machine
  };
  std::vector<Case> cases = {
      {"environment names this machine", sleep, {"TOLVAR_MACHINE_ROOT=" + here}, true, false},
      {"environment names the other machine", sleep, {"TOLVAR_MACHINE_ROOT=" + other.root()}, false, true},
      {"executable inside this machine", PlaceProgram(here), {"TOLVAR_MACHINE_ROOT=" + other.root()}, true, false},
      {"executable inside the other machine", PlaceProgram(other.root()), {}, false, true},
      {"host program of no machine", sleep, {"PATH=/usr/bin:/bin"}, true, true},
  };
  std::vector<DWORD> pids;
  for (const Case& c : cases) {
    ProcessStartInfo info;
    info.executable = c.executable;
    info.arguments = {"60"};
    info.environment = c.environment;
    auto pid = CreateProcessW(info);
    ASSERT_TRUE(pid.has_value()) << c.name << ": " << pid.error().message();
    pids.push_back(*pid);
  }

  for (bool fromHere : {true, false}) {
    UseMachine(fromHere ? here : other.root());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}, seen from {} machine", cases[i].name, fromHere ? "this" : "the other"));
      const bool visible = fromHere ? cases[i].here : cases[i].other;
      EXPECT_EQ(Listed(pids[i]), visible);
      EXPECT_EQ(ProcessExists(pids[i]), visible);
      EXPECT_EQ(OpenProcess(pids[i]).has_value(), visible);
      EXPECT_EQ(SnapshotModules(pids[i]).has_value(), visible);
    }
    // The current process always belongs to its machine.
    EXPECT_TRUE(Listed(GetCurrentProcessId()));
  }

  // The updater's last resort on this machine, ending every process of the updater's name,
  // leaves the other machine's updater alone; terminating it by its identifier fails too.
  UseMachine(here);
  auto snapshot = SnapshotProcesses();
  ASSERT_TRUE(snapshot.has_value());
  int ended = 0;
  for (const PROCESSENTRY32W& p : *snapshot) {
    if (p.szExeFile != "tolvar-update.exe") continue;
    EXPECT_TRUE(TerminateProcess(p.th32ProcessID, 1).has_value());
    ++ended;
  }
  EXPECT_EQ(ended, 1);
  auto refused = TerminateProcess(pids[3], 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().OSCode(), kErrorInvalidParameter);
  EXPECT_EQ(*WaitForProcess(pids[2]), 128 + 9);
  UseMachine(other.root());
  EXPECT_TRUE(ProcessExists(pids[3]));

  for (size_t i = 0; i < pids.size(); ++i) {
    if (i == 2) continue;
    UseMachine(cases[i].here ? here : other.root());
    EXPECT_TRUE(TerminateProcess(pids[i], 1).has_value()) << cases[i].name;
    EXPECT_EQ(*WaitForProcess(pids[i]), 128 + 9);
  }
  UseMachine(here);
}

TEST(MachineWorlds, TemporaryFolderAndLockFileBelongToTheMachine) {
  TempMachine machine;
  OtherMachine other;
  EXPECT_EQ(GetTempPathW(), machine.path("Users/User/AppData/Local/Temp"));
  FileLock lock(JoinPath(GetTempPathW(), "stratock-tolvar.lock"));
  ASSERT_TRUE(lock.TryLock().has_value());

  // Another machine's run takes its own lock of the same name at the same time.
  UseMachine(other.root());
  EXPECT_EQ(GetTempPathW(), JoinPath(other.root(), "Users/User/AppData/Local/Temp"));
  FileLock otherLock(JoinPath(GetTempPathW(), "stratock-tolvar.lock"));
  EXPECT_TRUE(otherLock.TryLock().has_value());

  // A link planted at the lock's name is not followed: nothing is created at its target.
  const std::string target = JoinPath(other.root(), "planted-target");
  const std::string planted = JoinPath(GetTempPathW(), "planted.lock");
  ASSERT_TRUE(CreateSymbolicLinkW(planted, target).has_value());
  FileLock trap(planted);
  auto refused = trap.Lock();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().OSCode(), kErrorAccessDenied);
  EXPECT_FALSE(fs::exists(target));
  UseMachine(machine.root());
}

// As on Windows, a running program's file can be neither deleted nor replaced nor written.
TEST(RunningProgramFile, CannotBeDeletedReplacedOrWrittenWhileItRuns) {
  TempMachine machine;
  const std::string serie = machine.path("Program Files/Tolvar/S1");
  ASSERT_TRUE(CreateDirectories(JoinPath(serie, "bin")).has_value());
  const std::string program = JoinPath(serie, "bin/module.exe");
  fs::copy_file(HostProgram("sleep"), program);
  // The same program as another file: only the running file is protected.
  const std::string copy = JoinPath(serie, "copy.exe");
  fs::copy_file(program, copy);
  const auto size = fs::file_size(program);
  const std::string other = JoinPath(serie, "other.txt");
  std::ofstream(other) << "x";

  ProcessStartInfo info;
  info.executable = program;
  info.arguments = {"60"};
  auto pid = CreateProcessW(info);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();

  struct Case {
    const char* name;
    std::function<Status()> attempt;
  };
  const Case refused[] = {
      {"delete", [&] { return DeleteFileW(program); }},
      {"rename another file over it", [&] { return MoveFileExW(other, program); }},
      {"open for writing", [&]() -> Status { return File::Open(program, kOpenWriteOnly).error(); }},
      {"open truncated", [&]() -> Status { return File::Open(program, kOpenReadWrite | kOpenTruncate).error(); }},
      {"remove its folder tree", [&] { return RemoveAll(serie); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Status status = c.attempt();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().OSCode(), kErrorAccessDenied) << status.error().message();
    EXPECT_TRUE(fs::exists(program));
    EXPECT_EQ(fs::file_size(program), size);
  }
  // The tree's removal took everything else.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(File::Open(program, kOpenReadOnly).has_value());

  // Moving the running file itself is allowed; it stays protected under its new name.
  const std::string moved = JoinPath(serie, "moved.exe");
  ASSERT_TRUE(MoveFileExW(program, moved).has_value());
  EXPECT_EQ(DeleteFileW(moved).error().OSCode(), kErrorAccessDenied);

  // Once the program has ended its file goes at once, without waiting for any cache.
  ASSERT_TRUE(TerminateProcess(*pid, 1).has_value());
  ASSERT_EQ(*WaitForProcess(*pid), 128 + 9);
  EXPECT_TRUE(DeleteFileW(moved).has_value());
  EXPECT_TRUE(RemoveAll(serie).has_value());
}

}  // namespace
}  // namespace tolvar::platform
