// tolvar-prereq.exe: a stand-in for a prerequisite installer (a runtime's setup program), for
// tests and the sample suite. Told by its arguments what the installation leaves behind:
//
//   tolvar-prereq.exe [--key ROOT\PATH --value NAME --data N [--reg32]] [--exit CODE] [ARGS...]
//
// With --key, it writes the DWORD value NAME = N under the key (created as needed, 32-bit
// view with --reg32) of the selected machine's registry, as a runtime's installer records
// its version. Then it exits with CODE (default 0; 3010 asks for a restart). Other
// arguments (/quiet, /norestart, ...) are accepted and ignored. Every run appends one line
// to <ProgramData>/tolvar-prereq.journal. Exit code 1 when the registry write fails.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace {

namespace platform = tolvar::platform;

void Journal(const std::string& line) {
  auto folder = platform::SHGetSpecialFolderPathW(platform::kCsidlCommonAppData);
  if (!folder) return;
  (void)platform::CreateDirectories(*folder);
  std::ofstream(platform::JoinPath(*folder, "tolvar-prereq.journal"),
                std::ios::app | std::ios::binary)
      << line << "\n"
      << std::flush;
}

tolvar::Status WriteValue(const std::string& key, const std::string& name, uint32_t data,
                          bool reg32) {
  auto slash = key.find('\\');
  auto root = platform::ParseRootName(key.substr(0, slash));
  if (!root) return root.error();
  std::string subKey = slash == std::string::npos ? "" : key.substr(slash + 1);
  auto view = reg32 ? platform::RegView::Wow32 : platform::RegView::Native;
  auto handle = platform::RegCreateKeyExW(*root, subKey, platform::RegAccess::AllAccess, view);
  if (!handle) return handle.error();
  return platform::RegSetValueExW(*handle, name, platform::RegValue::Dword(data));
}

}  // namespace

int main(int argc, char** argv) {
  std::string key, name;
  uint32_t data = 0;
  bool reg32 = false;
  int exitCode = 0;
  std::string line = "run pid " + std::to_string(platform::GetCurrentProcessId()) + " args";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    line += " " + arg;
    bool hasValue = i + 1 < argc;
    if (arg == "--help") {
      std::cout << "usage: tolvar-prereq.exe [--key ROOT\\PATH --value NAME --data N [--reg32]] "
                   "[--exit CODE]\n";
      return 0;
    } else if (arg == "--key" && hasValue) {
      key = argv[++i];
      line += " " + key;
    } else if (arg == "--value" && hasValue) {
      name = argv[++i];
      line += " " + name;
    } else if (arg == "--data" && hasValue) {
      data = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      line += " " + std::to_string(data);
    } else if (arg == "--reg32") {
      reg32 = true;
    } else if (arg == "--exit" && hasValue) {
      exitCode = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
      line += " " + std::to_string(exitCode);
    }
  }
  Journal(line);
  if (!key.empty()) {
    auto written = WriteValue(key, name, data, reg32);
    if (!written) {
      std::cerr << "tolvar-prereq: " << written.error().message() << "\n";
      return 1;
    }
  }
  // Through the platform, so that codes beyond 8 bits (3010) reach the parent whole.
  platform::ExitProcess(static_cast<platform::UINT>(exitCode));
}
