// The parts of the shared helpers that depend on the machine root, apart, so that process
// calls do not need a machine.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/machine.h"
#include "platform/posix/process_ipc.h"

namespace tolvar::platform::ipc {

const std::string& MachineKey() {
  static std::mutex mutex;
  static std::string root;
  static std::string key;
  std::lock_guard lock(mutex);
  const std::string& current = MachineRoot();
  if (key.empty() || current != root) {
    root = current;
    std::string canonical = current;
    if (char* real = ::realpath(current.c_str(), nullptr)) {
      canonical = real;
      std::free(real);
    }
    key = fmt::format("{:016x}", Fnv1a(canonical));
  }
  return key;
}

Result<std::string> StateFolder() {
  std::string folder = MachineStoreFolder();
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    int err = errno;
    return Error::PathError("mkdir", folder, OsError(WinCodeFromErrno(err)));
  }
  return folder;
}

bool SwitchedOff(std::string_view setting) {
  auto value = GetMachineSetting(setting);
  return value.has_value() && *value == "unavailable";
}

}  // namespace tolvar::platform::ipc
