/*
 * Turns the platform's process and module snapshots into Process objects and executable paths. The
 * objects hold copies of the ids and the name, so they outlive the snapshot, but Path looks the
 * process up again by its id and can fail once that process has ended.
 */
#include "ps/ps.h"

#include <algorithm>

namespace tolvar::ps {

namespace {

// The snapshot layer may hand back fixed-size buffers; a name ends at its first NUL.
std::string UpToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

}  // namespace

WindowsProcess::WindowsProcess(const platform::PROCESSENTRY32W& entry)
    : pid_(static_cast<int>(entry.th32ProcessID)),
      ppid_(static_cast<int>(entry.th32ParentProcessID)),
      exe_(UpToNul(entry.szExeFile)) {}

Result<std::string> WindowsProcess::Path(bool useImageName) const {
  return useImageName ? imagePath(pid_) : modulePath(pid_);
}

Result<std::vector<std::shared_ptr<Process>>> processes() {
  auto snapshot = platform::SnapshotProcesses();
  if (!snapshot) return Error::Wrap("Error retrieving process info.", snapshot.error());
  // A running system has at least the calling process, so an empty snapshot counts as a failure.
  if (snapshot->empty()) return Error("Error retrieving process info.");
  std::vector<std::shared_ptr<Process>> result;
  result.reserve(std::max<size_t>(50, snapshot->size()));
  for (const auto& entry : *snapshot) result.push_back(std::make_shared<WindowsProcess>(entry));
  return result;
}

Result<std::string> modulePath(int pid) {
  auto modules = platform::SnapshotModules(static_cast<platform::DWORD>(pid));
  if (!modules) return Error::Wrap("Error retrieving module info", modules.error());
  if (modules->empty()) return Error("No modules found for process");
  return UpToNul(modules->front().szExePath);
}

Result<std::string> imagePath(int pid) {
  auto handle = platform::OpenProcess(static_cast<platform::DWORD>(pid));
  if (!handle) return Wrapf(handle.error(), "error opening process handle: {}", handle.error());
  auto name = platform::QueryFullProcessImageNameW(*handle);
  (void)platform::CloseHandle(*handle);
  // The handle is already closed when the result is tested, so a failed query does not leave it
  // open.
  if (!name) return Wrapf(name.error(), "error querying image file name: {}", name.error());
  return UpToNul(*name);
}

}  // namespace tolvar::ps
