// A stand-in for the setup engine: opens the owner channel from its command line the way
// the engine does and sends one scripted sequence, so that tests can watch what a real
// second process puts on the wire.
//
//   interop_fake_engine SCRIPT [--owner HEX] [--pid PID] [--ownerName NAME] [--log FILE]
//                       [--marker FILE] (the script "work" writes FILE once the channel is open)
//
// Exit codes: 0 after the script, 5 when the channel does not open (its error on stderr),
// 6 for an unknown script, 3 when the owner watch ends the process.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "common/utils/logger.h"
#include "installer/interop/interop.h"
#include "platform/messages.h"

namespace tolvar::interop {
namespace {

// A WM_COPYDATA whose size claims more than its text: the owner must drop it.
void SendMalformedText(const std::string& owner) {
  auto window = platform::ParseWindowHandle(owner);
  if (!window) return;
  const std::vector<uint8_t> bytes = {'1', 0, 'x', 0, 0, 0, 'y', 0, 0, 0, 0};
  platform::COPYDATASTRUCT data;
  data.cbData = static_cast<platform::DWORD>(bytes.size());
  data.lpData = bytes.data();
  (void)platform::SendMessageTimeoutW(*window, platform::kWmCopyData, 0,
                                      reinterpret_cast<platform::LPARAM>(&data),
                                      platform::kSmtoNormal, 5000);
}

void Trouble() {
  NetworkStateHandler()(1);
  NetworkStateHandler()(0);
  ErrorStateHandler()("Close Tolvar Ledger");
  ErrorStateHandler()("");
}

int RunScript(const std::string& script, const std::string& owner) {
  if (script == "progress") {
    ProgressHandler()(0.999f);
    ProgressHandler()(1.0f);
  } else if (script == "step") {
    StepHandler()("Installing Tolvar...");
  } else if (script == "trouble-after") {
    SendCancellableState(0);
    Trouble();
  } else if (script == "trouble-before") {
    Trouble();
  } else if (script == "success" || script == "restart" || script == "cancelled") {
    StepHandler()("Installing Tolvar...");
    ProgressHandler()(1.0f);
    SendInstallationResult(script == "success" ? 0 : script == "restart" ? 1 : 3, std::nullopt);
  } else if (script == "failure") {
    SendInstallationResult(2, Error("not enough disk space on C:"));
  } else if (script == "question") {
    SendInstallationQuestionContinue("05Continue anyway?");
  } else if (script == "malformed") {
    // A system broadcast first: the owner leaves it alone without a word.
    (void)platform::SendMessageTimeoutW(platform::kHwndBroadcast, platform::kWmFontChange, 0, 0,
                                        platform::kSmtoAbortIfHung, 2000);
    SendMalformedText(owner);
    StepHandler()("after");
    SendInstallationResult(0, std::nullopt);
  } else if (script == "all") {
    ProgressHandler()(0.5f);
    StepHandler()("Installing Tolvar...");
    SendCancellableState(0);
    Trouble();
    SendInstallationQuestionContinue("05Continue anyway?");
    SendInstallationResult(2, Error("failed"));
    SendInstallationResult(0, std::nullopt);
  } else if (script == "wait") {
    StepHandler()("Downloading...");
    for (;;) SleepForMs(1000);  // until killed or the owner watch ends the process
  } else if (script == "uncancellable") {
    SendCancellableState(0);
    SleepForMs(1500);
    SendInstallationResult(0, std::nullopt);
  } else if (script == "demo") {
    // A short run to watch by eye.
    StepHandler()("Downloading Tolvar...");
    for (int i = 0; i <= 40; i += 5) {
      ProgressHandler()(i / 100.0f);
      SleepForMs(150);
    }
    NetworkStateHandler()(1);
    SleepForMs(600);
    NetworkStateHandler()(0);
    StepHandler()("Installing Tolvar...");
    SendCancellableState(0);
    ErrorStateHandler()("Please close these programs: Tolvar Ledger, Tolvar Wages");
    SleepForMs(900);
    ErrorStateHandler()("");
    for (int i = 45; i <= 100; i += 5) {
      ProgressHandler()(i / 100.0f);
      SleepForMs(150);
    }
    SendInstallationResult(0, std::nullopt);
  } else {
    std::fprintf(stderr, "unknown script %s\n", script.c_str());
    return 6;
  }
  return 0;
}

}  // namespace
}  // namespace tolvar::interop

int main(int argc, char** argv) {
  if (argc < 2) return 6;
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  const int pid = options.contains("--pid") ? std::stoi(options["--pid"]) : -1;
  const tolvar::Logger logger =
      options.contains("--log") ? tolvar::Logger::FileLogger(options["--log"]) : tolvar::Logger();

  tolvar::Status opened =
      tolvar::interop::Initialize(logger, options["--owner"], pid, options["--ownerName"]);
  if (!opened) {
    std::fputs(opened.error().message().c_str(), stderr);
    return 5;
  }
  // The run's work, which an owner already gone must never see begin.
  if (std::string(argv[1]) == "work") {
    tolvar::Logger::FileLogger(options["--marker"]).WriteLine("the run's work began");
    return 0;
  }
  const int code = tolvar::interop::RunScript(argv[1], options["--owner"]);
  tolvar::interop::Dispose();
  return code;
}
