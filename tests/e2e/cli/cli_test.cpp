// Runs the built tolvar-setup with command lines that end in the entry and checks what a
// caller sees: exit code, standard output, standard error, debugger output, and the machine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/options/options.h"

// POSIX leaves this declaration to the program; run() builds the child's environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, so a missing output file looks the same as
// an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A path that is missing or not a folder gives false without throwing, because the iterator is
// made only after the first test. An iterator equal to the default one is already at the end,
// which means no entries.
bool isEmptyFolder(const fs::path& path) {
  return fs::is_directory(path) && fs::directory_iterator(path) == fs::directory_iterator();
}

// An exit code of -1 means that the program gave none: it was not started, was ended by a signal
// or ran past the time limit.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::string debug;
};

// Each test gets its own machine folder and working folder, so whatever a run creates can be seen
// as files in them.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TOLVAR_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "TOLVAR_BUILD_DIR is not set";
    binary_ = fs::path(build) / "src" / "installer" / "tolvar-setup";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;

    // Process id and test name together keep test processes running side by side apart; leftovers
    // under the same name are removed first.
    base_ = fs::temp_directory_path() /
            ("cli-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    machine_ = base_ / "machine";
    cwd_ = base_ / "cwd";
    fs::create_directories(machine_);
    fs::create_directories(cwd_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs the program once to its end and collects what it wrote. The files are reused from run to
  // run within a test, so an Outcome holds copies of their content.
  Outcome run(const std::vector<std::string>& args) {
    const fs::path outFile = base_ / "stdout";
    const fs::path errFile = base_ / "stderr";
    const fs::path debugFile = base_ / "debug";

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Inherited values are dropped before the test's own are added, because with two entries of
      // one name it would be open which one the program sees.
      if (entry.starts_with("TOLVAR_MACHINE_ROOT=") || entry.starts_with("TOLVAR_DEBUG_OUTPUT=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("TOLVAR_MACHINE_ROOT=" + machine_.string());
    env.push_back("TOLVAR_DEBUG_OUTPUT=" + debugFile.string());

    std::vector<std::string> argv = {binary_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into the strings' own buffers, so argv and env must stay alive and
    // unchanged until the spawn. The closing null pointer marks the end of the list for
    // posix_spawn.
    auto pointers = [](std::vector<std::string>& items) {
      std::vector<char*> p;
      for (auto& item : items) p.push_back(item.data());
      p.push_back(nullptr);
      return p;
    };
    auto argvp = pointers(argv);
    auto envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is at its end from the start, so a run that reads it cannot wait for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The change of folder happens in the child before the program is loaded, so a relative
    // TOLVAR_BUILD_DIR would be looked up from cwd_.
    posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, binary_.c_str(), &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    // An ASSERT would not compile here, since it returns without a value; the failure is recorded
    // and the function left by hand.
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return outcome;

    // A run that should end within the entry must not hang the suite.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop looks every 5 ms for
    // up to 30 seconds.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // Waits for the killed child too, so that no zombie remains and nothing is still running
        // in base_ when TearDown removes it.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "tolvar-setup did not end";
        return outcome;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The exit status has a meaning only after a normal exit. The files are read after the child
    // has ended, when its output is complete.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = readFile(outFile);
    outcome.err = readFile(errFile);
    outcome.debug = readFile(debugFile);
    return outcome;
  }

  fs::path binary_;
  fs::path base_;
  fs::path machine_;
  fs::path cwd_;
};

TEST_F(CliTest, VersionAndHelp) {
  Outcome version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Standard output starts with an empty line in these runs, even in those that fail.
  EXPECT_EQ(version.out, "\n1.4.10.2414\n");
  EXPECT_EQ(version.err, "");

  // The expected text comes from the same function the program is linked with, so the comparison
  // follows changes in the options. The check for --extra-args below pins down one piece of it
  // independently.
  const std::string usage = tolvar::options::Usage("tolvar-setup");
  // The second command line shows that help wins over --version: no version is printed, and the
  // usage goes to standard error although the exit code is 0.
  for (auto args : {std::vector<std::string>{"--help"}, {"--version", "-h"}}) {
    Outcome help = run(args);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, "\n");
    EXPECT_EQ(help.err, usage);
  }
  EXPECT_THAT(usage, HasSubstr("--extra-args"));
  EXPECT_TRUE(isEmptyFolder(machine_));
}

// The console set-up runs before the command line is looked at.
TEST_F(CliTest, ConsoleSetUpIsReportedToTheDebugger) {
  Outcome outcome = run({"--version"});
  EXPECT_THAT(outcome.debug, HasSubstr("Console attached"));
  EXPECT_THAT(outcome.debug, HasSubstr("Std (in/out) attached"));
  EXPECT_THAT(outcome.debug, ::testing::Not(HasSubstr(":( nope")));
}

TEST_F(CliTest, CommandLineErrorsExitOneAndTouchNothing) {
  const std::string usage = tolvar::options::Usage("tolvar-setup");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages quote values with backslashes doubled, so D:\Tolvar3 appears as D:\\Tolvar3,
  // which takes four backslashes in the literals here. The --uninstall row shows that one bad
  // option stops the run before the valid one takes effect.
  const std::vector<Case> cases = {
      {{"--pid", "abc"}, "invalid number for --pid: \"abc\"\n"},
      {{"--uninstall", "--bogus"}, "unknown option: --bogus\n"},
      {{"--locale"}, "missing value for --locale\n"},
      // Rewritten legacy arguments are parsed like any other.
      {{"--enableAutoUpdate", "-s", "two"}, "invalid number for -s: \"two\"\n"},
      // A server base URL must be an http or https URL.
      {{"--updateConfig", "Channel:x", "--url", "not a url"},
       "invalid value \"not a url\" for --url: invalid URL: Bad scheme\n"},
      {{"-U", "ftp://127.0.0.1/api"},
       "invalid value \"ftp://127.0.0.1/api\" for --url: unsupported protocol scheme \"ftp\"\n"},
      {{"--url=http://"}, "invalid value \"http://\" for --url: invalid URL: No host part in the URL\n"},
      // The installation folder is a folder of the machine, whose only drive is C:.
      {{"--install-folder", "Tolvar3"},
       "invalid value \"Tolvar3\" for --install-folder: \"Tolvar3\" is not an absolute path of "
       "this machine\n"},
      {{"-i", "C:Tolvar3"},
       "invalid value \"C:Tolvar3\" for --install-folder: \"C:Tolvar3\" is not an absolute path\n"},
      {{"--install-folder", "D:\\Tolvar3"},
       "invalid value \"D:\\\\Tolvar3\" for --install-folder: \"D:\\\\Tolvar3\" is on drive D:, which "
       "this machine does not have (its only drive is C:)\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.exitCode, 1) << c.message;
    EXPECT_EQ(outcome.out, "\n") << c.message;
    EXPECT_EQ(outcome.err, c.message + usage);
    EXPECT_TRUE(isEmptyFolder(machine_)) << c.message;
    EXPECT_TRUE(isEmptyFolder(cwd_)) << c.message;
  }
  // Places outside the machine, by a host path or by climbing out of drive C:.
  for (const std::string& folder : {(base_ / "elsewhere").string(), std::string("C:\\..\\..\\x")}) {
    // The first folder is a sibling of machine_ inside base_, the second climbs above the root of
    // the drive. Only the end of the message is compared, since its beginning depends on the
    // folder.
    Outcome outcome = run({"--install-folder", folder});
    EXPECT_EQ(outcome.exitCode, 1) << folder;
    EXPECT_THAT(outcome.err, HasSubstr("lies outside the machine (drive C: is " +
                                       machine_.string() + ")\n" + usage));
    EXPECT_FALSE(fs::exists(base_ / "elsewhere"));
    EXPECT_TRUE(isEmptyFolder(machine_)) << folder;
  }
}

// Command lines that parse run on: exit code 0 and nothing on standard error. The owner
// handle is not hexadecimal so that, once the workflows are wired, the run still ends at the
// owner channel before any workflow starts.
TEST_F(CliTest, AcceptedCommandLinesRunOn) {
  const std::vector<std::vector<std::string>> cases = {
      {"--restore"},
      {"--ownerName", "tolvar-boot.exe", "--channel", "beta"},
      // Undeclared options, legal only after their rewrite or after the blanked argument.
      {"--disableAutoUpdate"},
      {"--fast-forward", "--bogus"},
  };
  for (auto args : cases) {
    // The owner goes in front so that the tested arguments stay together at the end, where
    // "--bogus" must directly follow "--fast-forward". The loop works on a copy, which makes the
    // insertion possible.
    args.insert(args.begin(), {"--owner", "zz"});
    Outcome outcome = run(args);
    EXPECT_EQ(outcome.exitCode, 0) << ::testing::PrintToString(args);
    EXPECT_THAT(outcome.out, ::testing::StartsWith("\n")) << ::testing::PrintToString(args);
    EXPECT_EQ(outcome.err, "") << ::testing::PrintToString(args);
  }
}

TEST_F(CliTest, BadExtraArgumentIsReportedOnStandardOutputAndParsingGoesOn) {
  // The first entry is well formed and draws no message; "bad" has no colon and is reported. The
  // report has no line break of its own, so the version that --version prints follows right after
  // its closing quote.
  Outcome outcome = run({"--extra-args", "combine-install:1.2.3-master-public;bad", "--version"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out,
            "\nextra argument 'bad' is wrongly formatted. --extra-args value must have the form "
            "'[Arg1]:[Value1];[Arg2]:[Value2];...'1.4.10.2414\n");
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
