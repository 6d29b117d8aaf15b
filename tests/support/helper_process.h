// The test program doubles as the other process of each test. Started again as a helper, it
// plays a window, a service, a child with output or a sender instead of running tests:
//  - Helper::Start runs mode M with TOLVAR_IPC_HELPER=M and a folder of its own in which the
//    helper writes its facts and its log (DispatchHelper);
//  - HelperCommand(M, args) is a command line that runs mode M with arguments only, for tests
//    that give a child an exact environment (DispatchCommand);
//  - the service manager runs a copy of the program with the single argument "service": the
//    helper "service" then runs in the folder of that copy (ServiceHelperCopy).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"
#include "platform/win_types.h"

namespace tolvar::platform::testing {

// Messages the helper window understands.
inline constexpr UINT kMsgValue = 0x8001;  // answers wParam * 2 + lParam
inline constexpr UINT kMsgSlow = 0x8002;   // takes 1.5 s before answering
inline constexpr UINT kMsgQuit = 0x8003;   // ends the helper
inline constexpr const char* kSharedMessageName = "0289eb06-ae15-41e2-8cac-b8963b06b667";

// A helper process started from this test program; killed at destruction if still running.
class Helper {
 public:
  // Starts `mode` with the extra variables; it writes its facts (one line) to a file whose
  // contents Ready() waits for.
  static Result<Helper> Start(const std::string& mode, std::map<std::string, std::string> extra = {});
  // A helper that another program started (the service manager) in `folder`.
  static Helper Adopt(DWORD pid, std::string folder) { return Helper(pid, std::move(folder), false); }
  Helper(Helper&&) noexcept;
  Helper& operator=(Helper&&) = delete;
  ~Helper();

  // The facts line the helper wrote once it was ready (waits up to 10 s).
  Result<std::string> Ready();
  // What the helper recorded so far (one line per event).
  std::vector<std::string> Log() const;
  // Waits until the log has at least `lines` lines (up to 10 s).
  std::vector<std::string> WaitLog(size_t lines) const;
  DWORD Pid() const { return pid_; }
  const std::string& Folder() const { return folder_; }
  // Waits for the helper's end and gives its exit code (a child of this process), or only
  // for its end (another's: the code is then 0).
  Result<int> Wait();
  void Kill();

 private:
  Helper(DWORD pid, std::string folder, bool child = true)
      : pid_(pid), folder_(std::move(folder)), child_(child) {}
  DWORD pid_ = 0;
  std::string folder_;
  bool child_ = true;
  bool waited_ = false;
};

// Called from a static initializer of a test file: when this process was started as helper
// `mode`, runs it in the helper's folder and ends the process with its result.
int DispatchHelper(const std::string& mode, int (*run)(const std::string& folder));
// The same for a helper command: `run` gets the arguments after the mode.
int DispatchCommand(const std::string& mode, int (*run)(const std::vector<std::string>& arguments));
// Runs this program as helper command `mode` with `arguments`.
ProcessStartInfo HelperCommand(const std::string& mode, std::vector<std::string> arguments = {});
// This program's path.
std::string SelfPath();
// A copy of this program in a fresh folder, for the service manager to run as the "service"
// helper: the helper then works in that folder.
std::string ServiceHelperCopy(const std::string& hint);

// What helpers use to tell the test what they saw.
void AppendLine(const std::string& path, const std::string& line);
void WriteFacts(const std::string& folder, const std::string& facts);

// A fresh folder for a test (below the test machine's root on the emulated machine).
std::string MakeTempFolder(const std::string& hint);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace tolvar::platform::testing
