// tolvar-module.exe: a stand-in for one of the suite's module programs, for tests and the
// sample suite. Packages carry copies of it under the modules' names (ledger.exe, ...), so a
// started module shows in the process list under its own name.
//
//   NAME.exe [--seconds N] [--marker FILE] [--stop-file FILE] [--exit CODE] [ARGS...]
//
// It appends one line "started NAME pid PID args ARGS" to FILE (default: the machine's
// <ProgramData>/tolvar-module.journal), then runs until FILE given by --stop-file exists, for
// N seconds (default 600, so that a forgotten module ends by itself), or until it is ended,
// and exits with CODE (default 0). Unknown arguments are recorded and otherwise ignored, as a
// real program started by a shortcut would take them.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

namespace platform = tolvar::platform;

std::string DefaultJournal() {
  auto folder = platform::SHGetSpecialFolderPathW(platform::kCsidlCommonAppData);
  if (!folder) return {};
  (void)platform::CreateDirectories(*folder);
  return platform::JoinPath(*folder, "tolvar-module.journal");
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 600;
  int exitCode = 0;
  std::string marker;
  std::string stopFile;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--help") {
      std::cout << "usage: NAME.exe [--seconds N] [--marker FILE] [--stop-file FILE] [--exit CODE]\n";
      return 0;
    } else if (arg == "--seconds" && hasValue) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--marker" && hasValue) {
      marker = argv[++i];
    } else if (arg == "--stop-file" && hasValue) {
      stopFile = argv[++i];
    } else if (arg == "--exit" && hasValue) {
      exitCode = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else {
      rest.push_back(arg);
    }
  }

  std::string name = "module";
  if (auto self = platform::GetModuleFileNameW()) name = platform::BaseName(*self);
  if (marker.empty()) marker = DefaultJournal();
  if (!marker.empty()) {
    std::string line = "started " + name + " pid " + std::to_string(platform::GetCurrentProcessId()) +
                       " args";
    for (const auto& a : rest) line += " " + a;
    std::ofstream(marker, std::ios::app | std::ios::binary) << line << "\n" << std::flush;
  }

  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!stopFile.empty() && platform::Lstat(stopFile)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return exitCode;
}
