/*
 * Tests starting, listing, ending and capturing processes, with this same program as the child.
 * HelperCommand describes a start with a command name and arguments, kCommands ties those names to
 * the functions below, and their return values come back as exit codes. RunProcess covers the path
 * that waits and collects both output streams, while CreateProcessW with WaitForProcess covers the
 * one that only starts. The expected values in the tests therefore follow from what the command
 * functions print and return.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"
#include "support/helper_process.h"
#include "support/test_support.h"

namespace tolvar::platform {
namespace {

using testing::HelperCommand;
using testing::SelfPath;

// Helper commands: the children of these tests are this program.
int WriteAndExit(const std::vector<std::string>& args) {
  // out, err, code
  std::fputs(args.at(0).c_str(), stdout);
  std::fputs(args.at(1).c_str(), stderr);
  // Flushes all output streams, so the text does not depend on how the process ends after the
  // return.
  std::fflush(nullptr);
  // The code has to be written as a signed int: 0xC0000005 comes as -1073741819, since 3221225477
  // would make stoi throw.
  return std::stoi(args.at(2));
}
// Each argument followed by a NUL byte.
int WriteArguments(const std::vector<std::string>& args) {
  // The extra byte is the string's own terminator. An empty argument thus still leaves one byte
  // and cannot vanish unnoticed.
  for (const auto& arg : args) std::fwrite(arg.c_str(), 1, arg.size() + 1, stdout);
  return 0;
}
// Writes 4 * 300000 bytes to each stream in turn. A parent that read one stream to its end before
// the other would leave this program stuck on a full pipe.
int Flood(const std::vector<std::string>&) {
  const std::string block(300000, '\0');
  for (int i = 0; i < 4; ++i) {
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
  }
  return 0;
}
int PrintEnvironment(const std::vector<std::string>&) {
  for (const auto& [name, value] : GetEnvironment()) std::printf("%s=%s\n", name.c_str(), value.c_str());
  return 0;
}
int PrintFolder(const std::vector<std::string>&) {
  // Taken as UTF-8, whatever the platform's own path encoding, and copied because printf needs
  // plain char.
  const std::u8string folder = std::filesystem::current_path().u8string();
  std::printf("%s\n", std::string(folder.begin(), folder.end()).c_str());
  return 0;
}
// Takes the milliseconds and, optionally, the exit code, which is 0 otherwise.
int Sleep(const std::vector<std::string>& args) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.at(0))));
  return args.size() > 1 ? std::stoi(args[1]) : 0;
}
// Leaves a child of its own running with this program's output, then ends.
int LeaveChildBehind(const std::vector<std::string>&) {
  ProcessStartInfo sleeper = HelperCommand("sleep", {"5000"});
  // The sleeper holds the output pipes open for five seconds, long after this program has ended.
  sleeper.inheritStandardStreams = true;
  // The 1 tells a failed start apart from the regular 4.
  if (!CreateProcessW(sleeper)) return 1;
  std::printf("started\n");
  return 4;
}
// Initialized before main, so a child gets to its command before any test could run.
const int kCommands[] = {
    testing::DispatchCommand("write", WriteAndExit),      testing::DispatchCommand("flood", Flood),
    testing::DispatchCommand("args", WriteArguments),
    testing::DispatchCommand("env", PrintEnvironment),    testing::DispatchCommand("cwd", PrintFolder),
    testing::DispatchCommand("sleep", Sleep),             testing::DispatchCommand("leave", LeaveChildBehind),
};

TEST(Processes, SnapshotListsProcessesWithParentAndExecutableName) {
  (void)kCommands;
  // Sleeps long enough to be running for the checks below and is terminated at the end.
  auto pid = CreateProcessW(HelperCommand("sleep", {"5000"}));
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  auto snapshot = SnapshotProcesses();
  ASSERT_TRUE(snapshot.has_value());
  // Gives end() for an unknown number, so each result is checked before it is used.
  auto find = [&](DWORD id) {
    return std::find_if(snapshot->begin(), snapshot->end(),
                        [&](const PROCESSENTRY32W& e) { return e.th32ProcessID == id; });
  };
  auto self = find(GetCurrentProcessId());
  ASSERT_NE(self, snapshot->end());
  EXPECT_EQ(self->szExeFile, BaseName(SelfPath()));
  auto child = find(*pid);
  ASSERT_NE(child, snapshot->end());
  EXPECT_EQ(child->th32ParentProcessID, GetCurrentProcessId());
  EXPECT_EQ(child->szExeFile, BaseName(SelfPath()));
  EXPECT_EQ(*QueryFullProcessImageNameW(*OpenProcess(*pid)), SelfPath());

  auto modules = SnapshotModules(GetCurrentProcessId());
  ASSERT_TRUE(modules.has_value());
  ASSERT_FALSE(modules->empty());
  // The program itself comes first in its module list.
  EXPECT_EQ((*modules)[0].szExePath, SelfPath());
  EXPECT_EQ((*modules)[0].szModule, self->szExeFile);

  ASSERT_TRUE(TerminateProcess(*pid, 3221225477u).has_value());
  EXPECT_EQ(*WaitForProcess(*pid), tolvar::testing::TerminatedExitCode(3221225477u));
  // Checked after the wait, since an ended child can stay listed until its parent has collected
  // its exit code.
  EXPECT_FALSE(ProcessExists(*pid));
}

TEST(Processes, MissingProcessesGiveError87) {
  // Far above the numbers that processes usually get.
  const DWORD missing = 0x7ffffff0;
  for (auto error : {OpenProcess(missing).error(), SnapshotModules(missing).error(),
                     TerminateProcess(missing, 1).error(), WaitForProcess(missing).error()}) {
    EXPECT_EQ(error.OSCode(), kErrorInvalidParameter) << error.message();
  }
  EXPECT_FALSE(ProcessExists(missing));
  EXPECT_TRUE(ProcessExists(GetCurrentProcessId()));
}

// Every bit of the code a program ends with reaches its parent.
TEST(Processes, ExitCodesKeepAllTheirBits) {
  // Neither value fits into the eight bits of a classic POSIX exit status: 3010 would arrive as
  // 194.
  for (int code : {3010, static_cast<int>(0xC0000005u)}) {
    auto outcome = RunProcess(HelperCommand("write", {"", "", std::to_string(code)}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->exitCode, code);
  }
  // Cut to eight bits, 256 would look like success and -1 would become 255. This loop takes the
  // path without captured output.
  for (int code : {256, -1}) {
    auto started = CreateProcessW(HelperCommand("sleep", {"0", std::to_string(code)}));
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(*WaitForProcess(*started), code);
  }
}

TEST(Processes, RunCapturesOutputAndErrorApart) {
  auto outcome = RunProcess(HelperCommand("write", {"out\n", "err\n", "3"}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->exitCode, 3);
  EXPECT_EQ(outcome->standardOutput, "out\n");
  EXPECT_EQ(outcome->standardError, "err\n");

  // Far more than a pipe holds, on both streams, interleaved: nothing may block.
  auto big = RunProcess(HelperCommand("flood"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->exitCode, 0);
  // Four blocks of 300000 bytes, none lost.
  EXPECT_EQ(big->standardOutput.size(), 1200000u);
  EXPECT_EQ(big->standardError.size(), 1200000u);
}

// Arguments reach the child word for word, whatever they hold.
TEST(Processes, ArgumentsArriveUnchanged) {
  // These are the words that suffer when arguments are joined into one command line and split
  // again: empty ones, spaces, quotes, and backslashes before a quote or at the end. %PATH% must
  // not be expanded.
  const std::vector<std::string> words = {
      "plain", "two words", "", "quote\"inside", "trailing\\", "trailing space\\ ",
      "back\\\\\"slashes", "\u00e9t\u00e9 \u65e5\u672c", "tab\there", "%PATH%", "\"", "\\\\"};
  auto outcome = RunProcess(HelperCommand("args", words));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  std::string expected;
  // Builds the same form as WriteArguments, so a lost, split or merged word changes the byte
  // sequence.
  for (const auto& word : words) expected += word + '\0';
  EXPECT_EQ(outcome->standardOutput, expected);
}

TEST(Processes, ExactEnvironmentAndWorkingFolder) {
  // The space and the accented letter test the working folder's path as well.
  std::string folder = testing::MakeTempFolder("cwd \u00e9");
  ProcessStartInfo info = HelperCommand("env");
  info.environment = std::vector<std::string>{"ALPHA=1", "BETA=two words", "GAMMA=\u00e9"};
  info.workingDirectory = folder;
  auto outcome = RunProcess(info);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  std::string seen = outcome->standardOutput;
  if (tolvar::testing::RunningUnderWine()) {
    // Wine gives every program its own loader's variables besides those asked for.
    std::string own, others;
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);) {
      const bool wines = line.starts_with("WINE") || line.starts_with("SystemDrive=") ||
                         line.starts_with("SystemRoot=");
      (wines ? others : own) += line + "\n";
    }
    std::printf("[ WINE     ] a child given an exact environment also sees\n%s",
                others.c_str());
    // Only the variables that were asked for are compared.
    seen = own;
  }
  EXPECT_EQ(seen, "ALPHA=1\nBETA=two words\nGAMMA=\u00e9\n");

  auto inherited = RunProcess(HelperCommand("env"));
  ASSERT_TRUE(inherited.has_value());
  const auto path = GetEnvironmentVariableW("PATH");
  ASSERT_TRUE(path.has_value());
  // Looks for the value behind the equals sign and not for the name, which may be spelled Path on
  // Windows.
  EXPECT_NE(inherited->standardOutput.find("=" + *path + "\n"), std::string::npos);

  ProcessStartInfo cwd = HelperCommand("cwd");
  cwd.workingDirectory = folder;
  auto printed = RunProcess(cwd);
  ASSERT_TRUE(printed.has_value());
  // The child may report its folder with links resolved, so the expected path is resolved too.
  EXPECT_EQ(printed->standardOutput, *GetFinalPathNameByHandleW(folder) + "\n");
}

TEST(Processes, StartFailuresArePathErrors) {
  std::string folder = testing::MakeTempFolder("exec");
  std::string notProgram = JoinPath(folder, "notes.exe");
  testing::WriteFile(notProgram, "just some text\n");
  // With the permission to execute, the start can fail only over the content and not over access.
  ASSERT_TRUE(SetFilePermissions(notProgram, 0755));
  struct Case {
    std::string executable;
    std::string workingDirectory;
    // The first word of the error message. It tells a missing program from a missing working
    // folder, which share the same code.
    std::string op;
    DWORD code;
  } cases[] = {
      {JoinPath(folder, "missing.exe"), "", "exec", kErrorFileNotFound},
      {"no-such-program-here", "", "exec", kErrorFileNotFound},
      {notProgram, "", "exec", kErrorBadExeFormat},
      {SelfPath(), JoinPath(folder, "missing"), "chdir", kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    ProcessStartInfo info;
    info.executable = c.executable;
    info.workingDirectory = c.workingDirectory;
    // The error must come from the start itself, whether or not the caller waits for the program.
    for (bool wait : {true, false}) {
      Error error = wait ? RunProcess(info).error() : CreateProcessW(info).error();
      EXPECT_EQ(error.kind(), ErrorKind::Path) << error.message();
      EXPECT_EQ(error.OSCode(), c.code) << error.message();
      // rfind from position 0 finds the text only at the very start, so 0 means that the message
      // begins with it.
      EXPECT_EQ(error.message().rfind(c.op + " ", 0), 0u) << error.message();
    }
  }
}

TEST(Processes, RunEndsWithTheProgramEvenWhenItsChildKeepsThePipes) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = RunProcess(HelperCommand("leave"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exitCode, 4);
  EXPECT_EQ(outcome->standardOutput, "started\n");
  // The sleeper keeps the pipes for five seconds. A run that waited for their end would take
  // longer than these three.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Processes, EnvironmentHelpers) {
  tolvar::testing::SetEnv("TOLVAR_TEST_VARIABLE", "v\u00e9");
  auto variables = GetEnvironment();
  ASSERT_TRUE(variables.count("TOLVAR_TEST_VARIABLE"));
  EXPECT_EQ(variables["TOLVAR_TEST_VARIABLE"], "v\u00e9");
  EXPECT_EQ(*GetEnvironmentVariableW("TOLVAR_TEST_VARIABLE"), "v\u00e9");
  tolvar::testing::UnsetEnv("TOLVAR_TEST_VARIABLE");
  // An unset variable is an error and not an empty value.
  EXPECT_FALSE(GetEnvironmentVariableW("TOLVAR_TEST_VARIABLE").has_value());
  EXPECT_FALSE(GetEnvironmentVariableW("TOLVAR_SURELY_NOT_SET_ANYWHERE").has_value());
}

}  // namespace
}  // namespace tolvar::platform
