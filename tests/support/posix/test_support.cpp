#include "support/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/files.h"

namespace tolvar::testing {

std::string MakeTempFolder(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void RemoveTree(const std::string& path) {
  // With an error code instead of exceptions, a missing folder yields the end iterator and the
  // loop is skipped.
  std::error_code ec;
  // Attributes that refuse removal are the platform's, kept beside the files: cleared first.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    (void)platform::SetFileAttributesW(it->path().string(), 0);
  }
  std::filesystem::remove_all(path, ec);
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

void SetDebugOutputFile(const std::string& path) {
  if (path.empty()) {
    UnsetEnv("TOLVAR_DEBUG_OUTPUT");
  } else {
    SetEnv("TOLVAR_DEBUG_OUTPUT", path);
  }
}

void BinaryStandardStreams() {}

std::string CaptureStandardOutput(const std::function<void()>& work) {
  std::fflush(stdout);
  const std::string folder = MakeTempFolder("tolvar-stdout-");
  const std::string path = folder + "/stdout";
  const int saved = ::dup(1);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, 1);
  ::close(file);
  work();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::ifstream in(path, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  return written;
}

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // Arguments end in a zero byte: "prog", 0, "-x", 0 is 8 bytes, cut at 4 and 7, and start
    // reaches 8. An empty argument stays as an empty string.
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

bool MachineFactsFollowSetup() { return true; }

int TerminatedExitCode(platform::UINT /*code*/) { return 128 + 9; }

std::string ServiceImagePath(const std::string& binary) { return binary; }

platform::DWORD SecondServiceInstanceError() { return platform::kErrorServiceAlreadyRunning; }

std::optional<std::string> OtherVolumeFolder() {
  auto shm = platform::GetVolumePathNameW("/dev/shm");
  auto temp = platform::GetVolumePathNameW(std::filesystem::temp_directory_path().string());
  // Without two known and different volumes there is no folder to offer, so callers must handle
  // none.
  if (!shm || !temp || *shm == *temp) return std::nullopt;
  return std::string("/dev/shm");
}

platform::DWORD ReplaceInUseError() { return platform::kErrorSharingViolation; }

bool RunningUnderWine() { return false; }

}  // namespace tolvar::testing
