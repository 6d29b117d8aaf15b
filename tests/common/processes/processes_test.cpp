#include "common/utils/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "common/utils/files.h"
#include "common/utils/tasks.h"
#include "support/helper_process.h"
#include "support/machine_test.h"
#include "support/test_support.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace tolvar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Helper commands: the children of these tests are this program (or a copy of it).
int WriteAndExit(const std::vector<std::string>& args) {
  // out, err, code
  std::fputs(args.at(0).c_str(), stdout);
  std::fputs(args.at(1).c_str(), stderr);
  std::fflush(nullptr);
  return std::stoi(args.at(2));
}
int PrintEnvironment(const std::vector<std::string>&) {
  for (const auto& [name, value] : platform::GetEnvironment()) {
    std::printf("%s=%s\n", name.c_str(), value.c_str());
  }
  return 0;
}
int Sleep(const std::vector<std::string>& args) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.at(0))));
  return 0;
}
// Output that shows where it was cut: the letters of OutputPattern on both streams.
std::string OutputPattern(size_t size) {
  std::string text(size, '\0');
  uint32_t x = 12345;
  for (char& c : text) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (x >> 24) % 26);
  }
  return text;
}
int Flood(const std::vector<std::string>& args) {
  // bytes, exit code
  const std::string text = OutputPattern(std::stoul(args.at(0)));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(nullptr);
  return std::stoi(args.at(1));
}
const int kCommands[] = {
    platform::testing::DispatchCommand("write", WriteAndExit),
    platform::testing::DispatchCommand("env", PrintEnvironment),
    platform::testing::DispatchCommand("sleep", Sleep),
    platform::testing::DispatchCommand("flood", Flood),
};

// What BoundedOutput keeps of `text`: all of it, or its head, the count of what lay between
// and its tail.
std::string Kept(const std::string& text) {
  const size_t head = kKeptOutputHeadBytes, tail = kKeptOutputTailBytes;
  if (text.size() <= head + tail) return text;
  return text.substr(0, head) + "\n[... " + std::to_string(text.size() - head - tail) +
         " bytes of output dropped ...]\n" + text.substr(text.size() - tail);
}

class ProcessesTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    (void)kCommands;
    // Creates root_, which CopyProgram and the tests below put their files in.
    testing::MachineTest::SetUp();
  }

  // A copy of this program under another name, to stand for another executable.
  std::string CopyProgram(const std::string& name) {
    std::string path = platform::JoinPath(root_, name);
    EXPECT_TRUE(utils::CopyFile(platform::testing::SelfPath(), path));
    return path;
  }

  // Starts a copy of this program that lives for `milliseconds`; its identifier.
  platform::DWORD StartSleeper(const std::string& executable, const std::string& milliseconds) {
    // Only the executable is replaced below; the arguments stay those of the sleep command, so a
    // renamed copy behaves just like this program.
    platform::ProcessStartInfo info = platform::testing::HelperCommand("sleep", {milliseconds});
    info.executable = executable;
    auto pid = platform::CreateProcessW(info);
    EXPECT_TRUE(pid) << pid.error().message();
    // An ASSERT cannot leave a function that returns a value, so a failed start is recorded above
    // and reported as 0, which callers can check for.
    return pid ? *pid : 0;
  }

  Result<LaunchOutput> Launch(const std::string& executable, std::vector<std::string> arguments,
                              std::optional<Environment> environment = std::nullopt,
                              bool async = false) {
    return LaunchProcessWithOpts(CancellationToken(), Logger(), executable, environment,
                                 /*hide=*/true, async, arguments);
  }
  // Runs helper command `mode` of this program through the engine's launcher.
  Result<LaunchOutput> LaunchHelper(const std::string& mode, std::vector<std::string> arguments,
                                    std::optional<Environment> environment = std::nullopt,
                                    bool async = false) {
    // The helper command supplies both the program and its full argument list, so only the mode
    // and the command's own arguments are needed here.
    platform::ProcessStartInfo info = platform::testing::HelperCommand(mode, std::move(arguments));
    return Launch(info.executable, info.arguments, std::move(environment), async);
  }
};

TEST_F(ProcessesTest, LaunchReturnsOutputOnSuccessAndStandardErrorOnFailure) {
  auto ok = LaunchHelper("write", {"out\n", "err\n", "0"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->exitCode, 0);
  EXPECT_EQ(ok->output, "out\n");

  // A non-zero exit is not a launch error: the result still holds a value, with exit code 2 and
  // standard error as its output, while "out\n" is left out.
  auto failed = LaunchHelper("write", {"out\n", "broken\n", "2"});
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->exitCode, 2);
  EXPECT_EQ(failed->output, "broken\n");

  // A bare program name is found as the system finds it: through the search path (on Windows
  // the starting program's own folder comes first).
  const std::string self = platform::testing::SelfPath();
  const std::string path = platform::GetEnvironmentVariableW("PATH").value_or("");
  const char listSeparator = platform::kPathSeparator == '\\' ? ';' : ':';
  // Puts this program's folder in front: with the program in /opt/t and a search path of /bin, the
  // child is looked up in /opt/t:/bin.
  tolvar::testing::SetEnv("PATH", platform::DirName(self) + listSeparator + path);
  auto bare = Launch(platform::BaseName(self), {"--tolvar-helper", "write", "bare\n", "", "0"});
  // Restored before the assertion, which leaves the test on failure and would otherwise pass the
  // changed search path on to later tests.
  tolvar::testing::SetEnv("PATH", path);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->output, "bare\n");
}

TEST(BoundedOutputTest, KeepsItsHeadAndTailWhateverThePiecesItCameIn) {
  const size_t bound = kKeptOutputHeadBytes + kKeptOutputTailBytes;
  for (size_t size : {size_t{0}, size_t{10}, kKeptOutputHeadBytes, bound, bound + 1,
                      5 * bound + 123}) {
    const std::string text = OutputPattern(size);
    for (size_t piece : {size_t{1}, size_t{4093}, kKeptOutputTailBytes, std::max<size_t>(size, 1)}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
      BoundedOutput output;
      for (size_t at = 0; at < size; at += piece) output.Append(std::string_view(text).substr(at, piece));
      EXPECT_EQ(output.dropped(), size > bound ? size - bound : 0);
      EXPECT_EQ(output.Text(), Kept(text));
    }
  }
}

// A cut never splits a character: the bytes of a character cut short go with the dropped ones.
TEST(BoundedOutputTest, CutsFallBetweenCharacters) {
  std::string text = "a";
  while (text.size() < 3 * (kKeptOutputHeadBytes + kKeptOutputTailBytes)) text += "\u00e9";
  text += "b";
  BoundedOutput output;
  output.Append(text);
  // The head's last byte and the tail's first begin and end an "é".
  const size_t tailStart = text.size() - kKeptOutputTailBytes + 1;
  EXPECT_EQ(output.Text(), text.substr(0, kKeptOutputHeadBytes - 1) + "\n[... " +
                               std::to_string(tailStart - (kKeptOutputHeadBytes - 1)) +
                               " bytes of output dropped ...]\n" + text.substr(tailStart));
}

// A program that prints without end costs a bounded part of its output, on either stream.
TEST_F(ProcessesTest, LaunchKeepsABoundedPartOfEachStream) {
  const size_t size = 3 * 1024 * 1024;
  const std::string expected = Kept(OutputPattern(size));
  for (const char* code : {"0", "5"}) {
    SCOPED_TRACE(code);
    auto result = LaunchHelper("flood", {std::to_string(size), code});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exitCode, std::stoi(code));
    EXPECT_EQ(result->output, expected);
  }
  // Data read as it comes is not cut; only standard error is kept.
  size_t streamed = 0;
  auto read = LaunchProcessStreamingOutput(
      platform::testing::SelfPath(), true, {"--tolvar-helper", "flood", std::to_string(size), "5"},
      [&](std::string_view piece) { streamed += piece.size(); });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(streamed, size);
  EXPECT_EQ(read->output, expected);
}

TEST_F(ProcessesTest, TimeLimitedLaunchEndsAProgramThatRunsPastIt) {
  const std::string self = platform::testing::SelfPath();
  // One that ends in time gives its exit code.
  auto ended = LaunchProcessWithTimeLimit(self, true, {"--tolvar-helper", "write", "", "", "3"},
                                          60000);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 3);

  auto missing = LaunchProcessWithTimeLimit(platform::JoinPath(root_, "none.exe"), true, {}, 60000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().OSCode(), platform::kErrorFileNotFound);

  // One that does not is ended once the limit has passed on the process clock.
  const std::string sleeper = CopyProgram("hung-installer.exe");
  ScopedFakeClock clock;
  const auto start = std::chrono::steady_clock::now();
  auto hung = LaunchProcessWithTimeLimit(sleeper, false, {"--tolvar-helper", "sleep", "600000"},
                                         30 * 60 * 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(ErrorKind::TaskTimeout));
  EXPECT_EQ(hung.error().message(), sleeper + " did not end within 30 minutes: it has been ended");
  EXPECT_GE(clock.clock().Slept(), std::chrono::minutes(30));
  auto running = GetAllRunningProcesses(true);
  ASSERT_TRUE(running) << running.error().message();
  for (const auto& process : *running) EXPECT_NE(process.Path, sleeper);
}

TEST_F(ProcessesTest, LaunchOfAMissingProgramGivesTheDoesNotExistError) {
  const std::string missing = platform::JoinPath(root_, "no-such-tool.exe");
  // A program that cannot be started is an error in both modes, even though an async launch does
  // not report how the child ends.
  for (bool async : {false, true}) {
    auto result = Launch(missing, {}, std::nullopt, async);
    ASSERT_FALSE(result) << "async=" << async;
    EXPECT_TRUE(result.error().Is(ErrorKind::Path));
    EXPECT_EQ(result.error().OSCode(), platform::kErrorFileNotFound);
    EXPECT_FALSE(IsInvalidProcess(result.error()));
  }
  // The child is told to exit with 4, yet the result shows 0 and no output: an async launch
  // reports only that the child was started.
  auto started = LaunchHelper("write", {"", "", "4"}, std::nullopt, /*async=*/true);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->exitCode, 0);
  EXPECT_EQ(started->output, "");
}

// What a child given `environment` lists of its environment, without what Wine gives every
// program besides (said in the output).
std::set<std::string> ChildVariables(const std::string& output) {
  std::set<std::string> variables, wines;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Lines are set aside only under Wine. Elsewhere a WINE variable stays in the result, so a
    // test comparing exact sets fails on it.
    const bool wine = tolvar::testing::RunningUnderWine() &&
                      (line.starts_with("WINE") || line.starts_with("SystemDrive="));
    (wine ? wines : variables).insert(line);
  }
  if (!wines.empty()) {
    std::printf("[ WINE     ] a child given an exact environment also sees %zu variables of "
                "Wine's own\n", wines.size());
  }
  return variables;
}

TEST_F(ProcessesTest, ChildSeesExactlyTheGivenEnvironmentPlusTheSystemRoot) {
  auto result = LaunchHelper("env", {}, Environment{{"ALPHA", "1"}, {"BETA", "two words"}});
  ASSERT_TRUE(result) << result.error().message();
  std::set<std::string> names;
  // Only names are compared, because the value of SystemRoot depends on the machine: "BETA=two
  // words" is cut to "BETA".
  for (const auto& line : ChildVariables(result->output)) names.insert(line.substr(0, line.find('=')));
  EXPECT_EQ(names, (std::set<std::string>{"ALPHA", "BETA", "SystemRoot"}));
  EXPECT_THAT(result->output, HasSubstr("BETA=two words\n"));

  // A system root given in any letter case is not added a second time.
  auto given = LaunchHelper("env", {}, Environment{{"SYSTEMROOT", "C:/W"}});
  ASSERT_TRUE(given) << given.error().message();
  const std::set<std::string> seen = ChildVariables(given->output);
  if (tolvar::testing::RunningUnderWine() && seen == std::set<std::string>{"SystemRoot=C:\\windows"}) {
    // Still one system root: the launcher added none.
    std::printf("[ WINE     ] it replaces a child's system root with its own\n");
  } else {
    // Whole lines are compared, so an added SystemRoot entry or a changed spelling of the given
    // name would fail here.
    EXPECT_EQ(seen, (std::set<std::string>{"SYSTEMROOT=C:/W"}));
  }
}

TEST_F(ProcessesTest, AFileThatIsNotAProgramIsAnInvalidProcess) {
  std::string path = platform::JoinPath(root_, "corrupted.exe");
  std::ofstream(path) << "\x01\x02 not a program";
  // Execute permission makes sure that the launch fails on the file's contents and not on missing
  // rights.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  auto result = Launch(path, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsInvalidProcess(result.error())) << result.error().message();

  EXPECT_TRUE(IsInvalidProcess(Error::PathError("exec", "a.exe", Error::OS(191, "bad signature"))));
  // Only a path error counts, as the code alone does not say which file was wrong.
  EXPECT_FALSE(IsInvalidProcess(Error::OS(193, "not a valid application")));
}

TEST_F(ProcessesTest, FindsAndListsRunningProcessesWithTheirPaths) {
  const int self = static_cast<int>(platform::GetCurrentProcessId());
  auto selfPath = platform::GetModuleFileNameW();
  ASSERT_TRUE(selfPath);

  auto found = FindProcess(self);
  ASSERT_TRUE(found) << found.error().message();
  // A lookup has three outcomes: an error, a null pointer when no such process runs, as checked
  // below for the ended sleeper, or the process.
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->Executable(), platform::BaseName(*selfPath));

  auto sleeper = StartSleeper(*selfPath, "200");
  // The sleeper runs from this program's own file, so the expected name must occur in that file's
  // name. Renaming the test program breaks this wait.
  ASSERT_TRUE(WaitProcessTermination(static_cast<int>(sleeper), "processes_test", 20));
  auto gone = FindProcess(static_cast<int>(sleeper));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);

  // Both ways of obtaining the paths must give the same full path and base name for this process,
  // and no listed process may lack a path.
  for (bool useImageName : {true, false}) {
    auto all = GetAllRunningProcesses(useImageName);
    ASSERT_TRUE(all) << all.error().message();
    auto it = std::find_if(all->begin(), all->end(), [&](const Process& p) { return p.Pid == self; });
    ASSERT_NE(it, all->end());
    EXPECT_EQ(it->Path, *selfPath);
    EXPECT_EQ(it->Name, platform::BaseName(*selfPath));
    for (const auto& process : *all) EXPECT_FALSE(process.Path.empty());
  }
}

TEST_F(ProcessesTest, WaitProcessTerminationMatchesNamesWithoutAccentsAndWithCase) {
  std::string accented = CopyProgram("Sl\u00e9eper.exe");
  // A name that is not UTF-8 keeps its valid part (the invalid byte becomes U+FFFD).
  std::string invalid = CopyProgram("Sl\xff" "eper.exe");

  // A matching name waits for the end of the process; any other fails at once.
  struct Case {
    std::string program;
    std::string expected;
    std::string error;  // empty: the name matches
  };
  const Case cases[] = {
      {accented, "Sleeper", ""},
      {accented, "Sl\u00e9ep", ""},
      {accented, "sleeper", "expecting process name sleeper but found Sleeper.exe"},
      {accented, "setup", "expecting process name setup but found Sleeper.exe"},
      {invalid, "eper", ""},
      {invalid, "Sl\xff" "eper", ""},
      {invalid, "setup", "expecting process name setup but found Sl\ufffdeper.exe"},
  };
  for (const auto& c : cases) {
    // A matching sleeper ends after 300 ms, so the wait is short. A mismatched one lives for 30
    // seconds, so it is still running when the name is refused.
    platform::DWORD pid = StartSleeper(c.program, c.error.empty() ? "300" : "30000");
    ASSERT_NE(pid, 0u);
    Status status = WaitProcessTermination(static_cast<int>(pid), c.expected, 20);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.expected << ": " << status.error().message();
      EXPECT_FALSE(platform::ProcessExists(pid));
    } else {
      ASSERT_FALSE(status) << c.expected;
      EXPECT_EQ(status.error().message(), c.error);
      // Ends the long sleeper, and succeeds only if the refusal came without waiting for the
      // process to end.
      EXPECT_TRUE(platform::TerminateProcess(pid, 1));
    }
  }
}

TEST_F(ProcessesTest, WindowMessagesReturnTheSystemError) {
  // Answers each message with twice its wParam, so sending 21 must bring back 42, which shows that
  // the value arrived and the reply returned.
  auto window = platform::Window::Create([](const platform::WindowMessage& m) -> platform::LRESULT {
    return static_cast<platform::LRESULT>(m.wParam) * 2;
  });
  ASSERT_TRUE(window) << window.error().message();
  const platform::HWND handle = (*window)->Handle();

  platform::LRESULT result = 0;
  ASSERT_TRUE(SendMessageTimeout(handle, 0x8001, 21, 0, platform::kSmtoNormal, 5000, &result));
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(SendNotifyMessage(handle, 0x8001, 1, 0));

  // Destroys the window, while the handle copied earlier keeps its old value. Both ways of sending
  // must then report the system's invalid handle error.
  window->reset();
  Status sent = SendMessageTimeout(handle, 0x8001, 1, 0, platform::kSmtoNormal, 1000, nullptr);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().OSCode(), platform::kErrorInvalidWindowHandle);
  Status posted = SendNotifyMessage(handle, 0x8001, 1, 0);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().OSCode(), platform::kErrorInvalidWindowHandle);
}

}  // namespace
}  // namespace tolvar
