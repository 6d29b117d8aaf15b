#include "common/deployment/package.h"

#include <zstd.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "common/deployment/image_names.h"
#include "common/deployment/paths.h"
#include "common/deployment/series.h"
#include "common/deployment/wim_tool.h"
#include "common/localization/localization.h"
#include "common/network/download.h"
#include "common/utils/checksums.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/processes.h"
#include "common/utils/text.h"
#include "common/utils/versions.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace tolvar::deployment {

namespace {

using localization::Localization;
using localization::NewStratockError;

// The process in the background processing mode for the lifetime of the object, when asked.
class BackgroundScope {
 public:
  BackgroundScope(bool enabled, const Logger& logger, bool logInfo = false) {
    if (!enabled) return;
    auto work = StartBackgroundWork();
    if (!work) {
      logger.Log("cannot start background work: {}", work.error());
      return;
    }
    if (logInfo) {
      logger.Log("Background work info: {}",
                 fmt::format("original Proc handle: {}", platform::GetCurrentProcessId()));
    }
    work_ = *work;
  }
  ~BackgroundScope() {
    if (work_) (void)work_->EndBackgroundWork();
  }
  BackgroundScope(const BackgroundScope&) = delete;
  BackgroundScope& operator=(const BackgroundScope&) = delete;

 private:
  std::optional<BackgroundWork> work_;
};

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The folder itself when it exists, else its nearest existing parent: the free space of a
// product folder that is not created yet is that of the volume it will live on.
std::string nearestExistingFolder(std::string folder) {
  while (!utils::Exists(folder).value_or(false)) {
    std::string parent = platform::DirName(folder);
    if (parent == folder || parent.empty()) break;
    folder = std::move(parent);
  }
  return folder;
}

// The entries below `folder` (files, folders and links, each hard link apart; a link is not
// entered), counted one folder at a time: memory stays the same whatever their number.
Result<uint64_t> countEntriesBelow(const std::string& folder) {
  uint64_t count = 0;
  RETURN_IF_ERROR(platform::ForEachDirectoryEntry(folder, [&](const platform::DirEntry& entry) -> Status {
    ++count;
    if (!entry.isDirectory) return Ok();
    ASSIGN_OR_RETURN(uint64_t inside, countEntriesBelow(platform::JoinPath(folder, entry.name)));
    count += inside;
    return Ok();
  }));
  return count;
}

}  // namespace

std::string RelativePackageMetaFolder(std::string_view fileName) {
  return platform::JoinPath(platform::JoinPath("stratock", "meta"), fileName);
}

// ---- checks ----

Status CheckPackageVersion(const model::Manifest& manifest, const Logger& logger) {
  logger.Log("Supported package format version is {}, next update package format version is {}",
             kSupportedPackageFormatVersion, manifest.PackageFormatVersion);
  // A format version this engine cannot read ("2", "v2.0.0", a number too large) is a format
  // it does not know, so newer than any it does. Only a package that names no format at all
  // is of the first one.
  const std::string& format = manifest.PackageFormatVersion;
  const bool unreadable = !format.empty() && !utils::ParseSemVer(format);
  if (unreadable || utils::IsVersionGreater(kSupportedPackageFormatVersion, format)) {
    return NewStratockError(Localization::InstallerTooOld, manifest.PackageFormatVersion,
                            kSupportedPackageFormatVersion);
  }
  return Ok();
}

Status CheckPackageSpaceRequirements(uint64_t extraBytes, const model::Manifest& manifest,
                                     const Logger& logger) {
  const uint64_t free = utils::GetFreeDiskSpace(nearestExistingFolder(ProductFolder()));
  // Sizes from the server that cannot be added up ask for more than any disk holds: the sum
  // stops at the largest size instead of wrapping round to a small one.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t required = kMax;
  if (manifest.SizeOnDisk <= kMax / 2 && extraBytes <= kMax - 2 * manifest.SizeOnDisk) {
    required = extraBytes + 2 * manifest.SizeOnDisk;
  }
  logger.Log("required space is {} B, available space is {} B", required, free);
  if (free < required) {
    return NewStratockError(Localization::NotEnoughSpaceToFree,
                            static_cast<int64_t>((required - free) / 1048576));
  }
  return Ok();
}

Result<bool> CustomPackageMatches(const std::string& existingPath, const std::string& customPath) {
  ASSIGN_OR_RETURN(bool exists, utils::Exists(existingPath));
  if (!exists) return false;
  ASSIGN_OR_RETURN(std::string existing, utils::ComputeFileMD5Checksum(NeverCancelled(), existingPath));
  ASSIGN_OR_RETURN(std::string custom, utils::ComputeFileMD5Checksum(NeverCancelled(), customPath));
  return existing == custom;
}

// ---- opening ----

Result<Package> OpenPackage(const std::string& path, const Logger& /*logger*/) {
  static constexpr std::array<std::string_view, 4> kExtensions = {".wim", ".wim.zst", ".hpatch",
                                                                  ".hpatch.zst"};
  bool valid = false;
  for (std::string_view extension : kExtensions) valid = valid || endsWith(path, extension);
  if (!valid) return Errorf("package file path {} must have a valid extension", path);
  Package package;
  package.packageName_ = GetPackageName(path);
  const std::string folder = platform::DirName(path);
  package.packageFilePath_ = platform::JoinPath(folder, getPackageFileName(package.packageName_));
  package.uncompressedPackageFilePath_ =
      platform::JoinPath(folder, getUncompressedPackageFileName(package.packageName_));
  return package;
}

// ---- decompression ----

Status Package::tryDecompress(const utils::Progression& progress, const Logger& logger) {
  ASSIGN_OR_RETURN(bool exists, utils::Exists(uncompressedPackageFilePath_));
  if (exists) {
    utils::Report(progress, 1);
    return Ok();
  }
  const std::string temporary = uncompressedPackageFilePath_ + ".tmp";
  // Not followed: a link left at the name goes as a link, nothing is written through it.
  const bool stale = platform::Lstat(temporary).has_value();
  if (stale) RETURN_IF_ERROR(utils::RemoveFileRetryWithError(NeverCancelled(), temporary));
  logger.Log("Package is compressed, decompressing file {} to {}", packageFilePath_,
             uncompressedPackageFilePath_);
  if (Status decompressed = decompressZst(temporary, utils::PartialProgress(progress, 0, 0.95f));
      !decompressed) {
    // A half-written image is of no use to the next run (it starts over), and after a full
    // disk it would keep the disk full: it goes, as far as it can.
    if (Status removed = utils::RemoveFile(temporary); !removed) {
      logger.Log("cannot remove the partly decompressed file {}: {}", temporary, removed.error());
    }
    return decompressed.error();
  }
  logger.Log("Package decompressed successfully");
  RETURN_IF_ERROR(utils::MoveRetryWithError(NeverCancelled(), temporary, uncompressedPackageFilePath_));
  utils::Report(progress, 1);
  return Ok();
}

Status Package::decompressZst(const std::string& target, const utils::Progression& progress) {
  ASSIGN_OR_RETURN(platform::File input, utils::OpenRetryWithError(NeverCancelled(), packageFilePath_));
  const int64_t total = input.Size().value_or(0);
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                     &ZSTD_freeDStream);
  if (!stream) return handleZstError(Error("cannot allocate the zstd decoder"));
  ZSTD_initDStream(stream.get());
  ASSIGN_OR_RETURN(platform::File output,
                   utils::CreateOpenFileRetryWithError(NeverCancelled(), target));

  // One streamed copy through two fixed buffers: memory stays constant whatever the size.
  std::vector<uint8_t> in(ZSTD_DStreamInSize());
  std::vector<uint8_t> out(ZSTD_DStreamOutSize());
  int64_t consumed = 0;
  int lastPercent = -1;
  size_t pending = 1;  // the decoder's hint: 0 once the last frame is complete
  bool any = false;
  while (true) {
    auto read = input.Read(in);
    if (!read) return handleZstError(read.error());
    if (*read == 0) break;
    any = true;
    consumed += static_cast<int64_t>(*read);
    ZSTD_inBuffer source{in.data(), *read, 0};
    bool full;
    // A full output buffer may leave decoded data inside the decoder: drain it too.
    do {
      ZSTD_outBuffer sink{out.data(), out.size(), 0};
      pending = ZSTD_decompressStream(stream.get(), &sink, &source);
      if (ZSTD_isError(pending)) return handleZstError(Error(ZSTD_getErrorName(pending)));
      if (sink.pos > 0) {
        auto written = output.Write(std::span<const uint8_t>(out.data(), sink.pos));
        if (!written) return handleZstError(written.error());
        platform::CrashPoint("decompress-written");
      }
      full = sink.pos == sink.size;
    } while (source.pos < source.size || full);
    if (total > 0) {
      int percent = static_cast<int>(consumed * 100 / total);
      if (percent != lastPercent) {
        lastPercent = percent;
        utils::Report(progress, static_cast<float>(consumed) / static_cast<float>(total));
      }
    }
  }
  if (!any || pending != 0) return handleZstError(Error("unexpected EOF"));
  auto closed = output.Close();
  if (!closed) return handleZstError(closed.error());
  utils::Report(progress, 1);
  return Ok();
}

// ---- inner operations ----

Status Package::extract(const std::string& destination, bool optionalTool,
                        const utils::Progression& progress, const Logger& logger) {
  RETURN_IF_ERROR(platform::CreateDirectories(destination, utils::kFolderPerm));
  RETURN_IF_ERROR(tryDecompress(utils::PartialProgress(progress, 0, 0.2f), logger));
  RETURN_IF_ERROR(checkImageNames(optionalTool, utils::PartialProgress(progress, 0.2f, 0.3f), logger));
  RETURN_IF_ERROR(applyWimImage(uncompressedPackageFilePath_, destination, optionalTool,
                                utils::PartialProgress(progress, 0.3f, 1), logger));
  // An image made on Windows keeps no file modes: its programs must start all the same.
  return platform::MakeAppliedFilesRunnable(destination);
}

Status Package::checkImageNames(bool optionalTool, const utils::Progression& progress,
                                const Logger& logger) {
  ImageNameCheck names(platform::kPathSeparator, wimToolListingMayCutNames(),
                       [&](const std::string& path) {
                         return wimImageHasEntry(uncompressedPackageFilePath_, path, optionalTool,
                                                 logger);
                       });
  std::optional<Error> refused;
  RETURN_IF_ERROR(forEachWimImageEntry(
      uncompressedPackageFilePath_, optionalTool, progress,
      [&](std::string_view entry) {
        if (refused) return;
        if (Status added = names.Add(entry); !added) refused = added.error();
      },
      logger));
  if (refused) {
    logger.Log("{}", *refused);
    return *refused;
  }
  if (names.unconfirmed() > 0) {
    logger.Log("{} names of the image tool's listing may be cut short and could not be looked "
               "up; the content check after the apply covers them",
               names.unconfirmed());
  }
  return Ok();
}

Result<std::vector<uint8_t>> Package::extractFile(const std::string& entry, bool optionalTool,
                                                  const utils::Progression& progress,
                                                  const Logger& logger) {
  RETURN_IF_ERROR(tryDecompress(utils::PartialProgress(progress, 0.05f, 0.25f), logger));
  return loadWimImageEntry(uncompressedPackageFilePath_, entry, optionalTool,
                           utils::PartialProgress(progress, 0.25f, 1), logger);
}

Status Package::checkDestinationContent(const std::string& destination, bool optionalTool,
                                        const utils::Progression& progress,
                                        const Logger& logger) {
  // The image's own counts, against the entries on disk: sound whatever the names (the
  // tool's listing cannot print every name on every platform), and neither the image's
  // entries nor the folder's are held.
  ASSIGN_OR_RETURN(WimImageCounts counts,
                   readWimImageCounts(uncompressedPackageFilePath_, optionalTool,
                                      utils::PartialProgress(progress, 0, 0.05f), logger));
  // The image's folders count its root, the destination itself.
  const uint64_t expected = counts.files + (counts.folders > 0 ? counts.folders - 1 : 0);
  ASSIGN_OR_RETURN(uint64_t found, countEntriesBelow(destination));
  utils::Report(progress, 0.5f);
  if (found >= expected) {
    utils::Report(progress, 1);
    return Ok();
  }
  logger.Log("The image holds {} entries below its root, WIM dest folder {} holds {}", expected,
             destination, found);
  logMissingEntry(destination, optionalTool, logger);
  return NewStratockError(Localization::AntivirusBlocking);
}

void Package::logMissingEntry(const std::string& destination, bool optionalTool,
                              const Logger& logger) {
  // The listing names an entry that is not on disk; where it may cut a name, only an entry
  // that the image holds under that very name is one (a few are looked up).
  const std::string root(1, platform::kPathSeparator);
  const bool mayBeCut = wimToolListingMayCutNames();
  int lookups = 8;
  std::optional<std::string> missing;
  Status listed = forEachWimImageEntry(
      uncompressedPackageFilePath_, optionalTool, {},
      [&](std::string_view entry) {
        if (missing || lookups == 0 || entry.empty() || entry == root) return;
        auto present = platform::Lstat(destination + std::string(entry));
        if (present || !utils::IsNotExistError(present.error())) return;
        if (mayBeCut) {
          --lookups;
          auto held = wimImageHasEntry(uncompressedPackageFilePath_, std::string(entry),
                                       optionalTool, logger);
          if (!held || !*held) return;
        }
        missing = std::string(entry);
      },
      logger);
  if (missing) {
    logger.Log("Entry {} does not exist in WIM dest folder {}", *missing, destination);
  } else if (!listed) {
    logger.Log("cannot list the image to name a missing entry: {}", listed.error());
  }
}

// ---- recovery ----

namespace {

// Rules shared by the three package operations for a corrupted image and a tool error: the
// cause is dealt with and the operation is to run once more (true), or it stays (false).
Result<bool> recoverFrom(const Error& error, const std::string& uncompressedPath,
                         const std::string& compressedPath, const utils::Progression& progress,
                         const Logger& logger) {
  if (isCorruptedWimImage(error)) {
    // Without the compressed file the image is the package itself: deleting it would only
    // lose it (the error also stands for a read error, on a share for instance).
    ASSIGN_OR_RETURN(bool rebuildable, utils::Exists(compressedPath));
    if (!rebuildable) {
      logger.Log("Detected corrupted wim image at {}, kept since {} is not there to make it "
                 "again: {}",
                 uncompressedPath, compressedPath, error);
      return false;
    }
    logger.Log("Detected corrupted wim image at {}, deleting it and redecompressing: {}",
               uncompressedPath, error);
    RETURN_IF_ERROR(utils::RemoveFileRetryWithError(NeverCancelled(), uncompressedPath));
    return true;
  }
  if (isWimToolError(error)) {
    ASSIGN_OR_RETURN(std::string tool,
                     downloadWimTool(error, utils::PartialProgress(progress, 0, 0.05f), logger));
    (void)tool;
    return true;
  }
  return false;
}

}  // namespace

Status Package::Extract(const std::string& destination, bool optionalTool,
                        const utils::Progression& progress, const Logger& logger) {
  Status status = extract(destination, optionalTool, progress, logger);
  if (status) return Ok();
  const Error error = status.error();
  ASSIGN_OR_RETURN(bool again, recoverFrom(error, uncompressedPackageFilePath_, packageFilePath_,
                                           progress, logger));
  if (again) {
    return extract(destination, optionalTool, utils::PartialProgress(progress, 0.05f, 1), logger);
  }
  if (isAccessDeniedWimImage(error)) {
    logger.Log("access denied when extracting package at {} to {}: {}",
               uncompressedPackageFilePath_, destination, error);
    return NewStratockError(Localization::AntivirusBlocking);
  }
  logger.Log("could not extract package at {} to {}", uncompressedPackageFilePath_, destination);
  return error;
}

Result<std::vector<uint8_t>> Package::ExtractFile(const std::string& entry, bool optionalTool,
                                                  const utils::Progression& progress,
                                                  const Logger& logger) {
  auto content = extractFile(entry, optionalTool, progress, logger);
  if (content) return content;
  const Error error = content.error();
  ASSIGN_OR_RETURN(bool again, recoverFrom(error, uncompressedPackageFilePath_, packageFilePath_,
                                           progress, logger));
  if (again) {
    return extractFile(entry, optionalTool, utils::PartialProgress(progress, 0.05f, 1), logger);
  }
  if (isAccessDeniedWimImage(error)) {
    logger.Log("access denied when extracting package file at {} from package at path {}: {}",
               entry, uncompressedPackageFilePath_, error);
    return NewStratockError(Localization::AntivirusBlocking);
  }
  logger.Log("could not extract package file at {} from package at path {}", entry,
             uncompressedPackageFilePath_);
  return error;
}

Status Package::CheckDestinationContent(const std::string& destination, bool optionalTool,
                                        const utils::Progression& progress,
                                        const Logger& logger) {
  const auto inner = utils::PartialProgress(progress, 0.05f, 1);
  Status status = checkDestinationContent(destination, optionalTool, inner, logger);
  if (status) return Ok();
  const Error error = status.error();
  if (isCorruptedWimImage(error)) {
    logger.Log("Detected corrupted WIM image while checking extract destination, ignoring check: {}",
               error);
    return Ok();
  }
  if (isWimToolError(error)) {
    ASSIGN_OR_RETURN(std::string tool,
                     downloadWimTool(error, utils::PartialProgress(progress, 0, 0.05f), logger));
    (void)tool;
    return checkDestinationContent(destination, optionalTool, inner, logger);
  }
  if (isAccessDeniedWimImage(error)) {
    logger.Log("access denied when checking extract destination: {}", error);
    return NewStratockError(Localization::AntivirusBlocking);
  }
  return error;
}

// ---- reading metadata ----

Result<std::vector<uint8_t>> loadPackageFile(const std::string& packagePath,
                                             const std::string& entryPath, bool background,
                                             bool optionalTool, const utils::Progression& progress,
                                             const Logger& logger) {
  BackgroundScope scope(background, logger);
  ASSIGN_OR_RETURN(Package package, OpenPackage(packagePath, logger));
  ASSIGN_OR_RETURN(std::vector<uint8_t> content,
                   package.ExtractFile(entryPath, optionalTool,
                                       utils::PartialProgress(progress, 0.95f, 1), logger));
  RETURN_IF_ERROR(package.Close());
  return content;
}

Result<model::Manifest> LoadManifest(const std::string& packagePath, bool background,
                                     bool optionalTool, const utils::Progression& progress,
                                     const Logger& logger) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> content,
                   loadPackageFile(packagePath, RelativePackageMetaFolder("manifest.json"),
                                   background, optionalTool, progress, logger));
  return model::LoadManifest(
      std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

Result<model::InstallationConfig> LoadInstallConfig(const std::string& packagePath,
                                                    bool background, bool optionalTool,
                                                    const utils::Progression& progress,
                                                    const Logger& logger) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> content,
                   loadPackageFile(packagePath, RelativePackageMetaFolder("install.json"),
                                   background, optionalTool, progress, logger));
  return model::LoadInstallationConfig(
      std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

// ---- deployment ----

Status removeOtherPackageForm(const std::string& packageFilePath, const Logger& logger) {
  const std::string name = GetPackageName(packageFilePath);
  if (name.empty()) return Ok();
  const std::string base = platform::BaseName(packageFilePath);
  const std::string other = base == getPackageFileName(name) ? getUncompressedPackageFileName(name)
                                                             : getPackageFileName(name);
  const std::string path = platform::JoinPath(platform::DirName(packageFilePath), other);
  ASSIGN_OR_RETURN(bool exists, utils::Exists(path));
  if (!exists) return Ok();
  logger.Log("removing {}, which belongs to an earlier {}", path, packageFilePath);
  return utils::RemoveFileRetryWithError(NeverCancelled(), path);
}

Result<std::string> DownloadPackage(const std::string& destinationFolder, bool background,
                                    const utils::Progression& progress,
                                    const network::FileRequestInfo& fileInfo,
                                    const Logger& logger) {
  BackgroundScope scope(background, logger, /*logInfo=*/true);
  // The uncompressed image beside the package file was made from the file as it was: once
  // the download has replaced that file, the image belongs to another package.
  const std::string plain =
      platform::JoinPath(destinationFolder, network::DownloadFileName(fileInfo.URL));
  const auto before = platform::Lstat(plain);
  network::DownloadOutcome outcome =
      network::DownloadFile(NeverCancelled(), destinationFolder, progress, logger, fileInfo);
  if (!outcome.error) return outcome.error.error();
  const auto after = platform::Lstat(outcome.path);
  const bool replaced = !before || !after || before->size != after->size ||
                        before->modifiedNs != after->modifiedNs;
  if (replaced) RETURN_IF_ERROR(removeOtherPackageForm(outcome.path, logger));
  return outcome.path;
}

Status Decompress(const std::string& packagePath, const std::string& seriesFolder,
                  bool background, bool optionalTool, const utils::Progression& progress,
                  const Logger& logger) {
  BackgroundScope scope(background, logger);
  ASSIGN_OR_RETURN(std::string temporary, GenerateTemporarySeriePath());
  RETURN_IF_ERROR(platform::CreateDirectories(temporary, utils::kFolderPerm));
  ASSIGN_OR_RETURN(Package package, OpenPackage(packagePath, logger));
  utils::Report(progress, 0.1f);
  RETURN_IF_ERROR(
      package.Extract(temporary, optionalTool, utils::PartialProgress(progress, 0.1f, 0.7f), logger));
  // The tool may still be releasing the files it wrote (a scanner reading them behind it).
  SleepForMs(1000);
  RETURN_IF_ERROR(package.CheckDestinationContent(
      temporary, optionalTool, utils::PartialProgress(progress, 0.7f, 0.9f), logger));
  RETURN_IF_ERROR(checkContentIntegrity(temporary));
  RETURN_IF_ERROR(utils::MoveRetryWithError(NeverCancelled(), temporary, seriesFolder));
  return package.Close();
}

}  // namespace tolvar::deployment
