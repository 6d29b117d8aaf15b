// tolvar-reg and tolvar-machine run as separate processes on a test machine.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/registry.h"
#include "../test_machine.h"

namespace tolvar::platform {
namespace {

using testing::TempMachine;

struct Outcome {
  // Stays -1 when the tool did not exit by itself, for example when a signal ended it, so it
  // cannot be confused with a real exit code.
  int exitCode = -1;
  std::string out, err;
};

// A build folder named in the environment wins if it is not empty. Otherwise the path is worked
// out from the running test's own location, which ties the tests to the depth of the build tree.
std::string ToolPath(std::string_view tool) {
  std::string build;
  if (const char* dir = std::getenv("TOLVAR_BUILD_DIR"); dir && *dir) {
    build = dir;
  } else {
    // build/<dir>/tests/platform/core/<test> -> build/<dir>
    build = DirName(DirName(DirName(DirName(*GetModuleFileNameW()))));
  }
  // The name is used twice, as folder and as file: tolvar-reg gives tools/tolvar-reg/tolvar-reg.
  return JoinPath(build, fmt::format("tools/{0}/{0}", tool));
}

// Takes over the descriptor and closes it. The loop ends when read returns 0, which happens only
// after every copy of the write end is closed, or when it returns -1 on an error; the text read so
// far is returned in both cases.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs the tool with the arguments, feeding `input` on its standard input.
Outcome RunTool(std::string_view tool, std::vector<std::string> args, std::string input = "") {
  // Built before the fork and kept in a local, because the child's argv points into this string.
  const std::string path = ToolPath(tool);
  // In each pair, index 0 is the end to read from and index 1 the end to write to.
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After dup2 the child needs only descriptors 0, 1 and 2. If it kept its copy of in[1], it
    // would hold its own standard input open and never see the end of it.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // argv borrows the characters of path and args, so both must live until execv. The list has to
    // end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves without running the test program's exit handlers
    // or flushing its copied buffers a second time, and 127 shows up as the exit code in the
    // failed check.
    _exit(127);
  }
  // The parent gives up the child's ends. With its own copies of out[1] and err[1] still open,
  // ReadAll would wait forever after the tool has ended.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  (void)!write(in[1], input.data(), input.size());
  // Closing the write end marks the end of input, so a tool that asks a question without getting
  // an answer does not hang.
  close(in[1]);
  Outcome o;
  o.out = ReadAll(out[0]);  // small outputs: reading one pipe after the other is safe
  o.err = ReadAll(err[0]);
  int status = 0;
  // Waits only after both outputs are drained, since a tool blocked on a full pipe could not exit.
  // This also collects the child, so no zombie process remains.
  waitpid(child, &status, 0);
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

constexpr std::string_view kDone = "The operation completed successfully.\n";
constexpr std::string_view kMissing =
    "ERROR: The system was unable to find the specified registry key or value.\n";

// Writes one value of each type through the tool, then compares the whole printed listing and
// finally reads the same store in this process. That shows that the tool and the library agree on
// the data and not only on the text.
TEST(RegTool, AddThenQueryPrintsAsRegExe) {
  TempMachine m;
  // The rows also vary the spelling: command, key path and type name may be in either case, a
  // missing /t means REG_SZ, and /ve addresses the default value. In the list row the tool
  // receives a backslash and a zero as two characters, not a null byte.
  for (auto args : std::vector<std::vector<std::string>>{
           {"add", "HKLM\\SOFTWARE\\Norvane\\App", "/v", "InstallDir", "/d", "C:\\Tolvar", "/f"},
           {"ADD", "hklm\\software\\norvane\\app", "/v", "Count", "/t", "REG_DWORD", "/d", "42"},
           {"add", "HKLM\\SOFTWARE\\Norvane\\App", "/ve", "/d", "default"},
           {"add", "HKLM\\SOFTWARE\\Norvane\\App", "/v", "List", "/t", "reg_multi_sz", "/d", "a\\0b"},
           {"add", "HKLM\\SOFTWARE\\Norvane\\App", "/v", "Big", "/t", "REG_QWORD", "/d", "0x100000000"},
           {"add", "HKLM\\SOFTWARE\\Norvane\\App", "/v", "Raw", "/t", "REG_BINARY", "/d", "00ff1a"},
           {"add", "HKLM\\SOFTWARE\\Norvane\\App\\Child", "/f"},
       }) {
    auto o = RunTool("tolvar-reg", args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, kDone);
  }
  auto q = RunTool("tolvar-reg", {"query", "HKLM\\SOFTWARE\\Norvane\\App"});
  EXPECT_EQ(q.exitCode, 0);
  // Values appear in the order they were added, and the subkey is named without its contents.
  // Numbers are printed in hex whatever their input form, so 42 comes back as 0x2a, and binary
  // data in capitals.
  EXPECT_EQ(q.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\App\n"
            "    InstallDir    REG_SZ    C:\\Tolvar\n"
            "    Count    REG_DWORD    0x2a\n"
            "    (Default)    REG_SZ    default\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    Big    REG_QWORD    0x100000000\n"
            "    Raw    REG_BINARY    00FF1A\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\App\\Child\n"
            "\n");
  auto v = RunTool("tolvar-reg", {"query", "HKLM\\SOFTWARE\\Norvane\\App", "/v", "count"});
  // The name is printed as it was typed in the query, count, and not as stored, Count.
  EXPECT_EQ(v.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\App\n    count    REG_DWORD    0x2a\n\n");

  // The values are in the store that this process reads.
  auto key = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\App", RegAccess::Read,
                           RegView::Native);
  ASSERT_TRUE(key);
  EXPECT_EQ(RegQueryValueExW(*key, "InstallDir")->text, "C:\\Tolvar");
  // The separator typed as \0 splits the text, so the store holds two strings.
  EXPECT_EQ(RegQueryValueExW(*key, "List")->strings, (std::vector<std::string>{"a", "b"}));
}

TEST(RegTool, ErrorsViewsAndConfirmation) {
  TempMachine m;
  auto missing = RunTool("tolvar-reg", {"query", "HKCU\\Software\\Nothing"});
  EXPECT_EQ(missing.exitCode, 1);
  // Errors go to standard error only, so a script that reads the output gets nothing on failure.
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, kMissing);
  EXPECT_EQ(RunTool("tolvar-reg", {"query", "HKXY\\Software"}).err,
            "ERROR: Invalid key name.\nType \"REG QUERY /?\" for usage.\n");
  auto syntax = RunTool("tolvar-reg", {"query", "HKLM\\SOFTWARE", "/bogus"});
  EXPECT_EQ(syntax.exitCode, 1);
  EXPECT_EQ(syntax.err, "ERROR: Invalid syntax.\nType \"REG QUERY /?\" for usage.\n");
  // The number must be valid to its last character: 12x is refused and not stored as 12.
  EXPECT_EQ(RunTool("tolvar-reg", {"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_DWORD", "/d", "12x"}).exitCode, 1);

  // /reg:32 writes below WOW6432Node.
  ASSERT_EQ(RunTool("tolvar-reg", {"add", "HKLM\\SOFTWARE\\Vendor", "/v", "Bits", "/d", "32", "/reg:32"}).exitCode, 0);
  auto wow = RunTool("tolvar-reg", {"query", "HKLM\\SOFTWARE\\WOW6432Node\\Vendor", "/v", "Bits"});
  EXPECT_EQ(wow.exitCode, 0);
  EXPECT_NE(wow.out.find("    Bits    REG_SZ    32\n"), std::string::npos);
  // The 64-bit view must not see the key that was just written through the 32-bit one.
  EXPECT_EQ(RunTool("tolvar-reg", {"query", "HKLM\\SOFTWARE\\Vendor", "/reg:64"}).exitCode, 1);

  // Without /f, an overwrite and a deletion ask first.
  auto no = RunTool("tolvar-reg", {"add", "HKLM\\SOFTWARE\\Vendor", "/v", "Bits", "/d", "64", "/reg:32"}, "n\n");
  // The prompt ends without a line break and the piped answer is not echoed, so the next message
  // follows on the same line.
  EXPECT_EQ(no.out, "Value Bits exists, overwrite(Yes/No)? The operation was canceled by the user.\n");
  // "what" is neither yes nor no, so the question is asked again and the second line answers it.
  // That is why the expected output holds the prompt twice.
  auto yes = RunTool("tolvar-reg", {"delete", "HKLM\\SOFTWARE\\Vendor", "/reg:32"}, "what\nyes\n");
  EXPECT_EQ(yes.exitCode, 0);
  EXPECT_EQ(yes.out,
            "Permanently delete the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor (Yes/No)? "
            "Permanently delete the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor (Yes/No)? " +
                std::string(kDone));
  EXPECT_EQ(RunTool("tolvar-reg", {"query", "HKLM\\SOFTWARE\\Vendor", "/reg:32"}).err, kMissing);
  auto noValue = RunTool("tolvar-reg", {"delete", "HKLM\\SOFTWARE", "/v", "absent", "/f"});
  EXPECT_EQ(noValue.exitCode, 1);
  EXPECT_EQ(noValue.err, kMissing);
}

// Only A and B are added by name; T comes into being as their parent. It has no values of its own,
// yet the recursive listing still prints its heading.
TEST(RegTool, QueryRecursiveAndDeleteTree) {
  TempMachine m;
  ASSERT_EQ(RunTool("tolvar-reg", {"add", "HKCU\\Software\\T\\A", "/v", "x", "/d", "1"}).exitCode, 0);
  ASSERT_EQ(RunTool("tolvar-reg", {"add", "HKCU\\Software\\T\\A\\B", "/v", "x", "/d", "2"}).exitCode, 0);
  auto all = RunTool("tolvar-reg", {"query", "HKCU\\Software\\T", "/s"});
  EXPECT_EQ(all.out,
            "\nHKEY_CURRENT_USER\\Software\\T\n\n"
            "HKEY_CURRENT_USER\\Software\\T\\A\n    x    REG_SZ    1\n\n"
            "HKEY_CURRENT_USER\\Software\\T\\A\\B\n    x    REG_SZ    2\n\n");
  auto found = RunTool("tolvar-reg", {"query", "HKCU\\Software\\T", "/v", "x", "/s"});
  EXPECT_EQ(found.exitCode, 0);
  // One match in A and one in A\B; T itself has no x and does not count.
  EXPECT_NE(found.out.find("End of search: 2 match(es) found.\n"), std::string::npos);
  auto def = RunTool("tolvar-reg", {"query", "HKCU\\Software\\T", "/ve"});
  // A default value that was never set is still printed, with a placeholder.
  EXPECT_EQ(def.out, "\nHKEY_CURRENT_USER\\Software\\T\n    (Default)    REG_SZ    (value not set)\n\n");

  EXPECT_EQ(RunTool("tolvar-reg", {"delete", "HKCU\\Software\\T", "/va", "/f"}).exitCode, 0);
  // The key survives /va, which removes values only, so this second call still finds it and takes
  // its whole subtree along.
  EXPECT_EQ(RunTool("tolvar-reg", {"delete", "HKCU\\Software\\T", "/f"}).out, kDone);
  EXPECT_EQ(RunTool("tolvar-reg", {"query", "HKCU\\Software\\T\\A\\B"}).exitCode, 1);
}

TEST(MachineTool, InitInfoAndBadArguments) {
  // No TempMachine here: the tool itself must turn an empty folder into a machine, and the test
  // removes the folder at the end.
  std::string root = testing::MakeHostTempFolder("tolvar-tool-");
  auto init = RunTool("tolvar-machine", {"init", root, "--server", "--windows-version", "10.0.20348", "--user", "Ops"});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  EXPECT_TRUE(IsMachine(root));
  // The child inherits the environment, so this variable tells the tool which machine to use. It
  // is unset straight after the call to keep it from later tests.
  setenv("TOLVAR_MACHINE_ROOT", root.c_str(), 1);
  auto info = RunTool("tolvar-machine", {"info"});
  unsetenv("TOLVAR_MACHINE_ROOT");
  EXPECT_EQ(info.exitCode, 0);
  // The product name is derived from the setup: build 20348 together with the server edition gives
  // Server 2022.
  EXPECT_NE(info.out.find("Windows Server 2022 Standard"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Server edition:   yes"), std::string::npos);
  EXPECT_NE(info.out.find(JoinPath(root, "Users/Ops/Documents")), std::string::npos);

  // In turn: no command, no folder, an option without its value, an unknown option, an unknown
  // command and a version that is no number. The tool's name in the message shows that the tool
  // itself refused.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"init"}, {"init", root, "--windows-version"}, {"init", root, "--bogus"}, {"frobnicate"},
           {"init", root, "--windows-version", "ten"}}) {
    auto o = RunTool("tolvar-machine", args);
    EXPECT_NE(o.exitCode, 0);
    EXPECT_NE(o.err.find("tolvar-machine"), std::string::npos);
  }
  EXPECT_EQ(RunTool("tolvar-machine", {"--help"}).exitCode, 0);

  // A fact the machine needs is refused, with the reason; a switch is not.
  setenv("TOLVAR_MACHINE_ROOT", root.c_str(), 1);
  auto refused = RunTool("tolvar-machine", {"set", "windows-version", ""});
  auto switched = RunTool("tolvar-machine", {"set", "task-scheduler", "unavailable"});
  unsetenv("TOLVAR_MACHINE_ROOT");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_EQ(refused.err, "tolvar-machine: windows-version is a fact of the machine and cannot be removed\n");
  // The refused change must leave the old value in place.
  EXPECT_EQ(GetMachineSetting(root, "windows-version"), "10.0.20348");
  EXPECT_EQ(switched.exitCode, 0) << switched.err;
  // This process has read settings of the machine too, so its caches are dropped before the folder
  // disappears.
  ResetMachineCaches();
  (void)RemoveAll(root);
}

}  // namespace
}  // namespace tolvar::platform
