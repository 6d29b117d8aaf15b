// tolvar-boot.exe: a stand-in for the suite's bootstrapper, for tests and the sample suite.
//
//   tolvar-boot.exe --repare [--silence] [--product-folder DIR]
//   tolvar-boot.exe [ARGS...]
//
// "--repare" repairs an interrupted replacement of the `latest` link: when `latest` is
// missing and `latest.old` exists, `latest.old` becomes `latest` again; when both exist,
// `latest.old` is removed. The product folder is the folder above the one holding this
// program (it lives in <product>/stratock/), unless --product-folder names it. Any other
// command line is only recorded. Every run appends one line to the machine's
// <ProgramData>/tolvar-boot.journal. Exit code 0, or 1 when the repair failed.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

namespace platform = tolvar::platform;

void Journal(const std::string& line) {
  auto folder = platform::SHGetSpecialFolderPathW(platform::kCsidlCommonAppData);
  if (!folder) return;
  (void)platform::CreateDirectories(*folder);
  std::ofstream(platform::JoinPath(*folder, "tolvar-boot.journal"), std::ios::app | std::ios::binary)
      << line << "\n"
      << std::flush;
}

bool Exists(const std::string& path) { return platform::Lstat(path).has_value(); }

int Repair(const std::string& productFolder) {
  const std::string latest = platform::JoinPath(productFolder, "latest");
  const std::string old = latest + ".old";
  if (!Exists(old)) {
    Journal("repare: nothing to repair in " + productFolder);
    return 0;
  }
  if (Exists(latest)) {
    // The new link was made; only the old one is left over.
    auto removed = platform::RemoveAll(old);
    Journal(removed ? "repare: removed " + old : "repare: cannot remove " + old + ": " +
                                                     removed.error().message());
    return removed ? 0 : 1;
  }
  auto moved = platform::MoveFileExW(old, latest);
  Journal(moved ? "repare: restored " + latest + " from " + old
                : "repare: cannot restore " + latest + ": " + moved.error().message());
  return moved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool repare = false;
  std::string productFolder;
  std::string line = "run pid " + std::to_string(platform::GetCurrentProcessId()) + " args";
  for (size_t i = 0; i < args.size(); ++i) {
    line += " " + args[i];
    if (args[i] == "--help") {
      std::cout << "usage: tolvar-boot.exe --repare [--silence] [--product-folder DIR]\n";
      return 0;
    }
    if (args[i] == "--repare") repare = true;
    if (args[i] == "--product-folder" && i + 1 < args.size()) productFolder = args[i + 1];
  }
  Journal(line);
  if (!repare) return 0;
  if (productFolder.empty()) {
    auto self = platform::GetModuleFileNameW();
    if (!self) {
      Journal("repare: cannot find own path: " + self.error().message());
      return 1;
    }
    productFolder = platform::DirName(platform::DirName(*self));
  }
  return Repair(productFolder);
}
