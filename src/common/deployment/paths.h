// The product folder layout: every path of the deployment store is named here, so that no
// other package composes these paths itself. None of these operations touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::deployment {

// Replaces the product folder for the rest of the process (an empty text restores the
// default).
void SetCustomInstallationFolder(std::string folder);

// The override when set; otherwise the applications folder joined with "Tolvar".
std::string ProductFolder();
std::string SourceFolder();
std::string DownloadedSourceFolder();
std::string PendingSourceFolder();
std::string InstalledSourceFolder();
std::string SerieFolder(std::string_view name);
std::string MetaSerieFolder(std::string_view name);
std::string InstallConfigSeriePath(std::string_view name);
std::string LatestFolder();
// The previous `latest` link while it is being replaced: "latest" followed by ".old".
std::string LatestOldFolder();
std::string MetaFolder();
std::string InstallConfigPath();
std::string ManifestPath();
std::string BootstrapperPath();
std::string UpdaterPath();
// The tools folder: product folder, "stratock".
std::string ToolsFolder();

// The last element of `path` without its package extension (".wim.zst", ".wim",
// ".hpatch.zst", ".hpatch", tried in this order); empty when it has none of them.
std::string GetPackageName(std::string_view path);
// A delta package's name holds exactly two "@" (it splits into three parts).
bool IsDeltaPackage(std::string_view name);
// The compressed file name of package `name`: ".wim.zst", or ".hpatch.zst" for a delta.
std::string getPackageFileName(std::string_view name);
// The uncompressed file name: ".wim", or ".hpatch" for a delta.
std::string getUncompressedPackageFileName(std::string_view name);
// Whether the path ends with one of the four package extensions (case-sensitive).
bool isPackageFile(std::string_view path);

}  // namespace tolvar::deployment
