/*
 * Builds the store's paths by joining fixed names onto one root, and tells package files apart by
 * name alone. Every folder function goes back to ProductFolder, directly or through another such
 * as LatestFolder, and nothing is cached. An override therefore changes each path asked for
 * afterwards, while strings already handed out keep the old root. The override is the one piece of
 * shared state, and its mutex guards both the write and the read.
 */
#include "common/deployment/paths.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "common/environment/environment.h"
#include "platform/files.h"

namespace tolvar::deployment {

namespace {

// The product-folder override, set by the workflow frames before any step runs.
struct ProductFolderOverride {
  std::mutex mutex;
  std::string folder;
};

// A function-local static is built on first use, so a call made during another file's static
// initialization still finds a constructed mutex.
ProductFolderOverride& productFolderOverride() {
  static ProductFolderOverride instance;
  return instance;
}

std::string Join(std::string_view a, std::string_view b) { return platform::JoinPath(a, b); }

// Folds from the left: Join(a, b, c) becomes Join(Join(a, b), c), until two parts remain and the
// overload above ends the recursion.
template <typename... Parts>
std::string Join(std::string_view a, std::string_view b, Parts... rest) {
  return Join(Join(a, b), rest...);
}

// The package extensions, in the order GetPackageName tries them.
constexpr std::array<std::string_view, 4> kExtensions = {".wim.zst", ".wim", ".hpatch.zst",
                                                         ".hpatch"};

}  // namespace

void SetCustomInstallationFolder(std::string folder) {
  auto& state = productFolderOverride();
  std::lock_guard lock(state.mutex);
  state.folder = std::move(folder);
}

std::string ProductFolder() {
  {
    auto& state = productFolderOverride();
    std::lock_guard lock(state.mutex);
    // The return value is copied while the lock is still held. With no override the block ends
    // first, so the environment lookup below runs unlocked.
    if (!state.folder.empty()) return state.folder;
  }
  return Join(environment::ApplicationsFolder(), "Tolvar");
}

std::string ToolsFolder() { return Join(ProductFolder(), "stratock"); }
std::string SourceFolder() { return Join(ProductFolder(), "stratock", "source"); }
std::string DownloadedSourceFolder() { return Join(SourceFolder(), "downloaded"); }
std::string PendingSourceFolder() { return Join(SourceFolder(), "pending"); }
std::string InstalledSourceFolder() { return Join(SourceFolder(), "installed"); }
std::string SerieFolder(std::string_view name) { return Join(ProductFolder(), name); }
std::string MetaSerieFolder(std::string_view name) { return Join(SerieFolder(name), "stratock", "meta"); }
std::string InstallConfigSeriePath(std::string_view name) {
  return Join(MetaSerieFolder(name), "install.json");
}
std::string LatestFolder() { return Join(ProductFolder(), "latest"); }
std::string LatestOldFolder() { return LatestFolder() + ".old"; }
std::string MetaFolder() { return Join(LatestFolder(), "stratock", "meta"); }
std::string InstallConfigPath() { return Join(MetaFolder(), "install.json"); }
std::string ManifestPath() { return Join(MetaFolder(), "manifest.json"); }
std::string BootstrapperPath() { return Join(ProductFolder(), "stratock", "tolvar-boot.exe"); }
std::string UpdaterPath() { return Join(LatestFolder(), "stratock", "tolvar-update.exe"); }

std::string GetPackageName(std::string_view path) {
  std::string name = platform::BaseName(path);
  for (std::string_view extension : kExtensions) {
    if (name.size() >= extension.size() &&
        std::string_view(name).substr(name.size() - extension.size()) == extension) {
      return name.substr(0, name.size() - extension.size());
    }
  }
  return "";
}

// "a@b" counts one and is a full package; "a@b@c" counts two and is a delta, which selects the
// ".hpatch" names below.
bool IsDeltaPackage(std::string_view name) {
  return std::count(name.begin(), name.end(), '@') == 2;
}

std::string getPackageFileName(std::string_view name) {
  return std::string(name) + (IsDeltaPackage(name) ? ".hpatch.zst" : ".wim.zst");
}

std::string getUncompressedPackageFileName(std::string_view name) {
  return std::string(name) + (IsDeltaPackage(name) ? ".hpatch" : ".wim");
}

bool isPackageFile(std::string_view path) {
  for (std::string_view extension : kExtensions) {
    if (path.ends_with(extension)) return true;
  }
  return false;
}

}  // namespace tolvar::deployment
