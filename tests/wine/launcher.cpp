// tolvar-wine-launch: the Windows side of the whole runs under Wine, which the Linux harness
// cannot do itself. A Linux parent of a Wine program sees only the low 8 bits of its exit
// code and knows none of its Windows identifiers; this program runs on the machine and tells.
//
//   tolvar-wine-launch [--pid-file F] [--exit-file F] -- PROGRAM [ARGS...]
//       starts PROGRAM (its output goes to ours), writes its process identifier to F, waits,
//       writes its whole exit code (unsigned decimal) to the exit file and ends with it
//   tolvar-wine-launch [--pid-file F] --sleep-ms N
//       writes its own identifier and lives N milliseconds: an owner process that a test ends
//   tolvar-wine-launch --measure-messages N
//       times N window-message round trips to a window of another process (a child of this
//       program) and prints the mean in microseconds
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace tolvar::launch {
namespace {

namespace platform = tolvar::platform;

bool WriteText(const std::string& path, const std::string& text) {
  auto file = platform::File::Open(path, platform::kOpenWriteOnly | platform::kOpenCreate |
                                             platform::kOpenTruncate);
  return file && file->Write(text);
}

constexpr platform::UINT kMeasureMessage = 0x8001;

// The child of --measure-messages: sends N messages to the window and prints the mean.
int SendMeasured(const std::string& window, int count) {
  auto handle = platform::ParseWindowHandle(window);
  if (!handle) return 2;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto answer = platform::SendMessageTimeoutW(*handle, kMeasureMessage, static_cast<platform::WPARAM>(i),
                                                0, platform::kSmtoNormal, 5000);
    if (!answer || *answer != i + 1) return 3;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("%.1f\n", std::chrono::duration<double, std::micro>(took).count() / count);
  return 0;
}

int MeasureMessages(int count) {
  auto window = platform::Window::Create([](const platform::WindowMessage& m) -> platform::LRESULT {
    return m.message == kMeasureMessage ? static_cast<platform::LRESULT>(m.wParam) + 1 : 0;
  });
  if (!window) {
    std::fprintf(stderr, "cannot create a window: %s\n", window.error().message().c_str());
    return 1;
  }
  auto self = platform::GetModuleFileNameW();
  if (!self) return 1;
  platform::ProcessStartInfo child;
  child.executable = *self;
  child.arguments = {"--send-measured", platform::FormatWindowHandle((*window)->Handle()),
                     std::to_string(count)};
  auto outcome = platform::RunProcess(child);
  if (!outcome || outcome->exitCode != 0) {
    std::fprintf(stderr, "the sender failed\n");
    return 1;
  }
  std::printf("message round trip: %s microseconds (mean of %d)\n",
              outcome->standardOutput.substr(0, outcome->standardOutput.find('\n')).c_str(), count);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  std::string pidFile, exitFile;
  long sleepMs = -1;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= args.size()) break;
    if (arg == "--pid-file") {
      pidFile = args[++i];
    } else if (arg == "--exit-file") {
      exitFile = args[++i];
    } else if (arg == "--sleep-ms") {
      sleepMs = std::stol(args[++i]);
    } else if (arg == "--measure-messages") {
      return MeasureMessages(std::stoi(args[++i]));
    } else if (arg == "--send-measured" && i + 2 < args.size()) {
      return SendMeasured(args[i + 1], std::stoi(args[i + 2]));
    } else {
      break;
    }
  }
  if (sleepMs >= 0) {
    if (!pidFile.empty() && !WriteText(pidFile, std::to_string(platform::GetCurrentProcessId()))) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    return 0;
  }
  if (i >= args.size()) {
    std::fprintf(stderr, "usage: tolvar-wine-launch [--pid-file F] [--exit-file F] -- PROGRAM [ARGS...]\n"
                         "       tolvar-wine-launch [--pid-file F] --sleep-ms N\n"
                         "       tolvar-wine-launch --measure-messages N\n");
    return 1;
  }
  platform::ProcessStartInfo info;
  info.executable = args[i];
  info.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  info.inheritStandardStreams = true;
  auto pid = platform::CreateProcessW(info);
  if (!pid) {
    std::fprintf(stderr, "cannot start %s: %s\n", info.executable.c_str(), pid.error().message().c_str());
    return 1;
  }
  if (!pidFile.empty()) WriteText(pidFile, std::to_string(*pid));
  auto code = platform::WaitForProcess(*pid);
  if (!code) return 1;
  if (!exitFile.empty()) WriteText(exitFile, fmt::format("{}", static_cast<uint32_t>(*code)));
  return *code;
}

}  // namespace
}  // namespace tolvar::launch

int main(int argc, char** argv) {
  std::vector<std::string> args = tolvar::platform::GetCommandLineArguments(argc, argv);
  args.erase(args.begin());
  std::fflush(stdout);
  tolvar::platform::ExitProcess(static_cast<tolvar::platform::UINT>(tolvar::launch::Run(args)));
}
