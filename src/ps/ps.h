// Process and module snapshots of the machine, as the process utilities read them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace tolvar::ps {

// One process of a snapshot.
class Process {
 public:
  virtual ~Process() = default;
  // The executable's file name as the snapshot gives it.
  virtual std::string Executable() const = 0;
  virtual int PPid() const = 0;
  // The full path of the executable: asked from the process itself when `useImageName`
  // is set, otherwise the path of its first module.
  virtual Result<std::string> Path(bool useImageName) const = 0;
  virtual int Pid() const = 0;
};

// A process entry of the operating system's snapshot.
class WindowsProcess : public Process {
 public:
  WindowsProcess(int pid, int ppid, std::string exe)
      : pid_(pid), ppid_(ppid), exe_(std::move(exe)) {}
  explicit WindowsProcess(const platform::PROCESSENTRY32W& entry);

  std::string Executable() const override { return exe_; }
  int PPid() const override { return ppid_; }
  Result<std::string> Path(bool useImageName) const override;
  int Pid() const override { return pid_; }

 private:
  int pid_;
  int ppid_;
  std::string exe_;
};

// Every process of the machine, in snapshot order.
Result<std::vector<std::shared_ptr<Process>>> processes();

// The path of the process's first module (its executable).
Result<std::string> modulePath(int pid);
// The full image path asked from the process.
Result<std::string> imagePath(int pid);

}  // namespace tolvar::ps
