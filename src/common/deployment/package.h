// Package files: the checks made before a package is fetched (format, free space, a custom
// package already in place), reading single entries out of a package, and deploying a package
// into a series: streamed zstd decompression, the image applied by the external tool into a
// temporary series, every entry checked on disk, the updater checked, and the move to the
// series name. A corrupted image is rebuilt and a missing or outdated tool fetched once per
// operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/model/model.h"
#include "common/network/api.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"

namespace tolvar::deployment {

// The package format version this engine understands.
inline constexpr std::string_view kSupportedPackageFormatVersion = "1.0.0";

// The path of a metadata file inside a package: "stratock", "meta", `fileName`.
std::string RelativePackageMetaFolder(std::string_view fileName);

// ---- checks ----

// Fails with InstallerTooOld when the manifest's format version is above the supported one.
Status CheckPackageVersion(const model::Manifest& manifest, const Logger& logger);
// Fails with NotEnoughSpaceToFree (the missing megabytes) when the volume of the product
// folder has less than `extraBytes` + 2 x SizeOnDisk free.
Status CheckPackageSpaceRequirements(uint64_t extraBytes, const model::Manifest& manifest,
                                     const Logger& logger);
// True when `existingPath` exists and has the same MD5 digest as `customPath`.
Result<bool> CustomPackageMatches(const std::string& existingPath, const std::string& customPath);

// ---- one package ----

class Package {
 public:
  const std::string& packageName() const { return packageName_; }
  // The compressed file (".wim.zst" or ".hpatch.zst") and the uncompressed one, side by side.
  const std::string& packageFilePath() const { return packageFilePath_; }
  const std::string& uncompressedPackageFilePath() const { return uncompressedPackageFilePath_; }

  // Nothing to release: every operation opens and closes what it uses.
  Status Close() { return Ok(); }

  // Applies the image into `destination` (created with its parents), after refusing one whose
  // names Windows cannot hold.
  Status Extract(const std::string& destination, bool optionalTool,
                 const utils::Progression& progress, const Logger& logger);
  // The content of one file of the image.
  Result<std::vector<uint8_t>> ExtractFile(const std::string& entry, bool optionalTool,
                                           const utils::Progression& progress,
                                           const Logger& logger);
  // Fails with AntivirusBlocking when `destination` holds fewer entries than the image.
  Status CheckDestinationContent(const std::string& destination, bool optionalTool,
                                 const utils::Progression& progress, const Logger& logger);

 private:
  friend Result<Package> OpenPackage(const std::string& path, const Logger& logger);

  Status tryDecompress(const utils::Progression& progress, const Logger& logger);
  Status decompressZst(const std::string& target, const utils::Progression& progress);
  Status extract(const std::string& destination, bool optionalTool,
                 const utils::Progression& progress, const Logger& logger);
  Result<std::vector<uint8_t>> extractFile(const std::string& entry, bool optionalTool,
                                           const utils::Progression& progress,
                                           const Logger& logger);
  Status checkDestinationContent(const std::string& destination, bool optionalTool,
                                 const utils::Progression& progress, const Logger& logger);
  // Refuses an image holding names that Windows cannot hold (image_names.h).
  Status checkImageNames(bool optionalTool, const utils::Progression& progress,
                         const Logger& logger);
  // Logs an entry of the image that `destination` lacks, when one can be named.
  void logMissingEntry(const std::string& destination, bool optionalTool, const Logger& logger);

  std::string packageName_;
  std::string packageFilePath_;
  std::string uncompressedPackageFilePath_;
};

// A package for a path ending in ".wim", ".wim.zst", ".hpatch" or ".hpatch.zst". Touches no
// file.
Result<Package> OpenPackage(const std::string& path, const Logger& logger);

// The bytes of `entryPath` inside the package at `packagePath`; `background` lowers the
// process's priority while it runs.
Result<std::vector<uint8_t>> loadPackageFile(const std::string& packagePath,
                                             const std::string& entryPath, bool background,
                                             bool optionalTool, const utils::Progression& progress,
                                             const Logger& logger);
// manifest.json and install.json of a package.
Result<model::Manifest> LoadManifest(const std::string& packagePath, bool background,
                                     bool optionalTool, const utils::Progression& progress,
                                     const Logger& logger);
Result<model::InstallationConfig> LoadInstallConfig(const std::string& packagePath,
                                                    bool background, bool optionalTool,
                                                    const utils::Progression& progress,
                                                    const Logger& logger);

// ---- deployment ----

// Removes the other form of a package file that has just been replaced (the uncompressed
// image beside a compressed file, the compressed file beside an image): an image is only
// reused when it was made from the compressed file beside it.
Status removeOtherPackageForm(const std::string& packageFilePath, const Logger& logger);

// Downloads the package described by `fileInfo` into `destinationFolder`; returns its path. A
// download that replaced the file there removes the uncompressed image beside it.
Result<std::string> DownloadPackage(const std::string& destinationFolder, bool background,
                                    const utils::Progression& progress,
                                    const network::FileRequestInfo& fileInfo,
                                    const Logger& logger);

// Deploys the package into `seriesFolder` through a temporary series (left behind on an
// error, for the next series cleaning).
Status Decompress(const std::string& packagePath, const std::string& seriesFolder,
                  bool background, bool optionalTool, const utils::Progression& progress,
                  const Logger& logger);

}  // namespace tolvar::deployment
