// Test support: the programs of the Linux host that tests talk to (tolvar-server, tinyproxy),
// and what a test needs to reach them, for a test program of either build. On Linux the
// programs are children of the test; a Windows test program under Wine starts them through
// the host's shell, since Wine gives it no handle or pipe of a Linux process: they talk
// through files, and a watchdog ends them when the test's Wine prefix goes away.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolvar::testing {

// A loopback port that nothing listens on right now (0 when none could be found).
int FreePort();

// Whether something accepts connections on the port of a loopback address.
bool PortAnswers(int port, const std::string& address = "127.0.0.1");

// The answer of a plain HTTP/1.0 GET of `path` on the loopback port; none when no answer came.
struct LoopbackAnswer {
  int status = 0;
  std::string body;
};
std::optional<LoopbackAnswer> LoopbackGet(int port, const std::string& path);

// The path under which the host's programs see a file or folder of this test program (the
// same path on Linux; the Unix path of a Wine path).
std::string HostPath(const std::string& path);

// The Linux build whose programs (tolvar-server) the tests start: TOLVAR_HOST_BUILD_DIR, else
// TOLVAR_BUILD_DIR (the build of the test itself on Linux).
std::string HostBuildDir();

// Sets an environment variable of this process where the engine reads it, or removes it.
void SetEnvironmentForTests(const std::string& name, const std::optional<std::string>& value);

// Whether this is a Windows test program under Wine.
bool UnderWine();
// Says in the test's output (and its XML report) where Wine departs from Windows and what the
// test does about it.
void NoteWineDeparture(const std::string& what);

// A symbolic link to a file at `link` (the standard library cannot make one on every
// platform); the reason when none was made.
Status CreateFileLinkForTests(const std::string& link, const std::string& target);
// A symbolic link to a folder at `link`. Wine makes none: under Wine the link is made on the
// Linux side (a link of the host's file system, which Wine shows as a directory link).
Status CreateFolderLinkForTests(const std::string& link, const std::string& target);

// Prepares the machine the test works on: on Linux a fresh emulated machine in `root`; a
// Windows test program works on its own Wine prefix, made fresh for each test program.
Status InitMachineForTests(const std::string& root);

// A program of the host with its standard input held open and its standard output readable.
// Closing the input asks a tolvar-server to stop; the destructor closes it, ends the program
// and waits for it.
class ChildProcess {
 public:
  ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts the program `argv[0]` (a host path) with the arguments; false when it cannot be
  // started.
  bool Start(const std::vector<std::string>& argv);
  // One line of the program's standard output, without its line break ("" at the end).
  std::string ReadLine();
  // Closes the program's standard input.
  void CloseInput();
  // Waits for the program's end and gives its exit status (-1 when it did not exit normally).
  int Wait();
  // Closes the input, ends the program and waits for it.
  void Stop();
  // The host's process identifier (-1 when none runs).
  int pid() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvar::testing
