#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper_process.h"

namespace tolvar::platform {
namespace {

ProcessStartInfo Shell(const std::string& script) {
  ProcessStartInfo info;
  info.executable = "/bin/sh";
  info.arguments = {"-c", script};
  return info;
}

std::string SelfPath() { return *QueryFullProcessImageNameW(*OpenProcess(GetCurrentProcessId())); }

TEST(Processes, SnapshotListsProcessesWithParentAndExecutableName) {
  ProcessStartInfo sleeper;
  sleeper.executable = "sleep";  // found in PATH
  sleeper.arguments = {"5"};
  auto pid = CreateProcessW(sleeper);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  auto snapshot = SnapshotProcesses();
  ASSERT_TRUE(snapshot.has_value());
  auto find = [&](DWORD id) {
    return std::find_if(snapshot->begin(), snapshot->end(),
                        [&](const PROCESSENTRY32W& e) { return e.th32ProcessID == id; });
  };
  auto self = find(GetCurrentProcessId());
  ASSERT_NE(self, snapshot->end());
  EXPECT_EQ(self->szExeFile, std::filesystem::path(SelfPath()).filename().string());
  auto child = find(*pid);
  ASSERT_NE(child, snapshot->end());
  EXPECT_EQ(child->th32ParentProcessID, GetCurrentProcessId());
  EXPECT_EQ(child->szExeFile, "sleep");

  auto modules = SnapshotModules(GetCurrentProcessId());
  ASSERT_TRUE(modules.has_value());
  ASSERT_FALSE(modules->empty());
  EXPECT_EQ((*modules)[0].szExePath, SelfPath());
  EXPECT_EQ((*modules)[0].szModule, self->szExeFile);

  ASSERT_TRUE(TerminateProcess(*pid, 1).has_value());
  // The exit code cannot be imposed on Linux: the parent sees the kill.
  EXPECT_EQ(*WaitForProcess(*pid), 137);
  EXPECT_FALSE(ProcessExists(*pid));
}

TEST(Processes, MissingProcessesGiveError87) {
  const DWORD missing = 0x7ffffff0;
  for (auto error : {OpenProcess(missing).error(), SnapshotModules(missing).error(),
                     TerminateProcess(missing, 1).error(), WaitForProcess(missing).error()}) {
    EXPECT_EQ(error.OSCode(), kErrorInvalidParameter) << error.message();
  }
  EXPECT_FALSE(ProcessExists(missing));
  EXPECT_TRUE(ProcessExists(GetCurrentProcessId()));
}

TEST(Processes, RunCapturesOutputAndErrorApart) {
  auto outcome = RunProcess(Shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->exitCode, 3);
  EXPECT_EQ(outcome->standardOutput, "out\n");
  EXPECT_EQ(outcome->standardError, "err\n");

  // Far more than a pipe holds, on both streams, interleaved: nothing may block.
  auto big = RunProcess(Shell("for i in 1 2 3 4; do head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; done"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->exitCode, 0);
  EXPECT_EQ(big->standardOutput.size(), 1200000u);
  EXPECT_EQ(big->standardError.size(), 1200000u);
}

TEST(Processes, ExactEnvironmentAndWorkingFolder) {
  std::string folder = testing::MakeTempFolder("cwd");
  ProcessStartInfo info;
  info.executable = "/usr/bin/env";
  info.environment = std::vector<std::string>{"ALPHA=1", "BETA=two words"};
  info.workingDirectory = folder;
  auto outcome = RunProcess(info);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->standardOutput, "ALPHA=1\nBETA=two words\n");

  auto inherited = RunProcess(Shell("pwd; echo $TOLVAR_MACHINE_ROOT"));
  ASSERT_TRUE(inherited.has_value());
  EXPECT_NE(inherited->standardOutput.find(*GetEnvironmentVariableW("TOLVAR_MACHINE_ROOT")), std::string::npos);

  ProcessStartInfo pwd = Shell("pwd");
  pwd.workingDirectory = folder;
  EXPECT_EQ(RunProcess(pwd)->standardOutput, std::filesystem::canonical(folder).string() + "\n");
}

TEST(Processes, StartFailuresArePathErrors) {
  std::string folder = testing::MakeTempFolder("exec");
  std::string notProgram = folder + "/notes.exe";
  testing::WriteFile(notProgram, "just some text\n");
  std::filesystem::permissions(notProgram, std::filesystem::perms::owner_all);
  struct Case {
    std::string executable;
    std::string workingDirectory;
    std::string op;
    DWORD code;
  } cases[] = {
      {folder + "/missing.exe", "", "exec", kErrorFileNotFound},
      {"no-such-program-here", "", "exec", kErrorFileNotFound},
      {notProgram, "", "exec", kErrorBadExeFormat},
      {"/bin/true", folder + "/missing", "chdir", kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    ProcessStartInfo info;
    info.executable = c.executable;
    info.workingDirectory = c.workingDirectory;
    for (bool wait : {true, false}) {
      Error error = wait ? RunProcess(info).error() : CreateProcessW(info).error();
      EXPECT_EQ(error.kind(), ErrorKind::Path) << error.message();
      EXPECT_EQ(error.OSCode(), c.code) << error.message();
      EXPECT_EQ(error.message().rfind(c.op + " ", 0), 0u) << error.message();
    }
  }
}

TEST(Processes, ChildrenStartedWithoutWaitingAreReaped) {
  auto pid = CreateProcessW(Shell("exit 0"));
  ASSERT_TRUE(pid.has_value());
  // A zombie keeps its /proc entry until it is collected.
  auto listed = [&] { return std::filesystem::exists("/proc/" + std::to_string(*pid)); };
  for (int i = 0; i < 200 && listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(listed()) << "the ended child stays a zombie";
  EXPECT_EQ(*WaitForProcess(*pid), 0);

  auto seven = CreateProcessW(Shell("sleep 0.1; exit 7"));
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(*WaitForProcess(*seven), 7);
}

int NiceOfThisProcess() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;  // field 19 is the nice value
  return std::stoi(field);
}

TEST(Processes, BackgroundModeLowersPriorityAndRestoresIt) {
  const int before = NiceOfThisProcess();
  ASSERT_TRUE(BeginBackgroundMode().has_value());
  EXPECT_EQ(NiceOfThisProcess(), 19);
  Status ended = EndBackgroundMode();
  if (!ended.has_value()) {
    GTEST_SKIP() << "raising the priority again needs privileges: " << ended.error().message();
  }
  EXPECT_EQ(NiceOfThisProcess(), before);
}

TEST(Processes, RunEndsWithTheProgramEvenWhenItsBackgroundChildKeepsThePipes) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = RunProcess(Shell("echo started; sleep 5 & exit 4"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exitCode, 4);
  EXPECT_EQ(outcome->standardOutput, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Processes, EnvironmentHelpers) {
  auto variables = GetEnvironment();
  ASSERT_TRUE(variables.count("TOLVAR_MACHINE_ROOT"));
  EXPECT_EQ(variables["TOLVAR_MACHINE_ROOT"], *GetEnvironmentVariableW("TOLVAR_MACHINE_ROOT"));
  EXPECT_FALSE(GetEnvironmentVariableW("TOLVAR_SURELY_NOT_SET_ANYWHERE").has_value());
}

}  // namespace
}  // namespace tolvar::platform
