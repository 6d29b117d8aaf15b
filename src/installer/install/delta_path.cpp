// The update by delta: when the installed folder keeps the image of the installed package, the
// package request names it, and a delta package answered for it is rebuilt into the new
// package's image beside the downloads. Every failure of that path is logged with its cause and
// followed by the full package.
#include <algorithm>

#include "common/deployment/delta/delta.h"
#include "common/deployment/package.h"
#include "common/deployment/paths.h"
#include "common/utils/files_retry.h"
#include "common/utils/text.h"
#include "installer/install/steps.h"

namespace tolvar::install {

namespace {

using utils::PartialProgress;

// Where a delta path that fails leaves the download step's progress: the full package takes
// the rest of the range from there.
constexpr float kDownloadStart = 0.1f, kDeltaEnd = 0.5f, kDownloadEnd = 0.9f;

// A package name the server gives, used as a file name in the download folder: a plain name,
// never a path, and no delta's.
bool isPlainPackageName(std::string_view name) {
  const bool control = std::any_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return !name.empty() && name != "." && name != ".." && !control &&
         name.find_first_of("/\\:") == std::string_view::npos && !deployment::IsDeltaPackage(name);
}

bool isRegularFile(const std::string& path) {
  auto info = platform::Lstat(path);
  return info && !info->isDirectory && !info->isSymlink;
}

// The image of the installed package, with what is known of it, or the reason it cannot serve.
Result<std::string> checkInstalledImage(const std::string& installed,
                                        const network::DeltaInfo& delta) {
  const std::string image = platform::JoinPath(
      deployment::InstalledSourceFolder(), deployment::getUncompressedPackageFileName(installed));
  auto info = platform::Lstat(image);
  if (!info || info->isDirectory || info->isSymlink) {
    return Errorf("no image of the installed package {} is kept at {}", installed, image);
  }
  if (delta.SourceImageSize != 0 && static_cast<uint64_t>(info->size) != delta.SourceImageSize) {
    return Errorf("the installed image {} has {} bytes, the delta package applies to one of {}",
                  image, info->size, delta.SourceImageSize);
  }
  if (auto proof = delta::ReadImageProof(image);
      proof && !delta.SourceImageChecksum.empty() &&
      proof->ChecksumAlgorithm == delta.ChecksumAlgorithm &&
      proof->Checksum != utils::AsciiLower(delta.SourceImageChecksum)) {
    return Errorf("the installed image {} is not the one the delta package applies to", image);
  }
  return image;
}

// The delta path proper: the checks that need no transfer, the patch's download, the rebuild.
Result<std::string> downloadDeltaPackage(
    const CancellationToken& context, const utils::Progression& progress,
    const network::PackageInfo& answer,
    const std::optional<release::AcceptedRelease>& signedRelease, const std::string& installed,
    const Logger& logger) {
  const std::string name = deployment::GetPackageName(answer.File.URL);
  if (!answer.Delta) {
    return Errorf("the delta package {} comes without the package it stands for", name);
  }
  const network::DeltaInfo& delta = *answer.Delta;
  const std::string from = name.substr(0, name.find('@'));
  const std::string to = name.substr(from.size() + 1, name.rfind('@') - from.size() - 1);
  if (installed.empty() || from != installed) {
    return Errorf("the delta package {} applies to {}, not to the installed package {}", name, from,
                  installed.empty() ? "(none named)" : installed);
  }
  if (!isPlainPackageName(delta.TargetPackageName) || delta.TargetPackageName != to) {
    return Errorf("the delta package {} names {} as the package it stands for", name,
                  delta.TargetPackageName);
  }
  if (delta.TargetPackageSize != 0 && answer.File.Size >= delta.TargetPackageSize) {
    return Errorf("the delta package {} ({} bytes) is no smaller than the full package ({} bytes)",
                  name, answer.File.Size, delta.TargetPackageSize);
  }
  ASSIGN_OR_RETURN(std::string source, checkInstalledImage(installed, delta));

  RETURN_IF_ERROR(ensureOptimizedDownloadedFolder(context, answer.File.URL, logger));
  logger.Log("downloading delta package {} from {} ({} bytes instead of {})", name, installed,
             answer.File.Size, delta.TargetPackageSize);
  const std::string downloaded = deployment::DownloadedSourceFolder();
  ASSIGN_OR_RETURN(std::string patch,
                   deployment::DownloadPackage(
                       downloaded, false, PartialProgress(progress, 0, 0.2f), answer.File, logger));
  RETURN_IF_ERROR(release::AcceptDownloadedFile(signedRelease, patch, logger));
  const std::string image =
      platform::JoinPath(downloaded, deployment::getUncompressedPackageFileName(to));
  const delta::ImageFacts facts{delta.TargetImageSize, delta.ChecksumAlgorithm,
                                utils::AsciiLower(delta.TargetImageChecksum)};
  RETURN_IF_ERROR(
      delta::RebuildImage(source, patch, image, facts, PartialProgress(progress, 0.2f, 1), logger));
  // No compressed file comes with this image: what was checked stays beside it, so that the
  // next update can name it.
  RETURN_IF_ERROR(delta::WriteImageProof(image, facts));
  return image;
}

}  // namespace

std::string installedPackageForDelta(const Logger& logger) {
  const std::string folder = deployment::InstalledSourceFolder();
  std::vector<std::string> names;
  if (auto entries = platform::ReadDirectory(folder)) {
    for (const platform::DirEntry& entry : *entries) {
      const std::string name = deployment::GetPackageName(entry.name);
      if (entry.isDirectory || entry.isSymlink || name.empty() ||
          deployment::IsDeltaPackage(name) ||
          entry.name != deployment::getUncompressedPackageFileName(name)) {
        continue;
      }
      // An image is only named when it is known to be that package: made from the compressed
      // file beside it, or rebuilt and checked (its proof).
      const std::string image = platform::JoinPath(folder, entry.name);
      if (isRegularFile(platform::JoinPath(folder, deployment::getPackageFileName(name))) ||
          delta::ReadImageProof(image)) {
        names.push_back(name);
      }
    }
  }
  if (names.size() != 1) {
    logger.Log("no image of the installed package is kept: the package request names none");
    return "";
  }
  logger.Log("the image of the installed package {} is kept: the package request names it",
             names.front());
  return names.front();
}

bool isDeltaAnswer(const network::PackageInfo& answer) {
  return deployment::IsDeltaPackage(deployment::GetPackageName(answer.File.URL));
}

// The full package after a failed delta: asked for, its release checked, the checks of a
// first answer made again.
Result<std::string> downloadFullPackageAfterDelta(const CancellationToken& context,
                                                  const utils::Progression& progress,
                                                  Function& record,
                                                  const FullPackageRequest& requestFullPackage,
                                                  const ReleaseCheck& checkRelease) {
  const Logger& logger = record.logger;
  ASSIGN_OR_RETURN(network::PackageInfo full, requestFullPackage());
  if (isDeltaAnswer(full)) {
    return Errorf("the server answered the delta package {} to a request for the full package",
                  deployment::GetPackageName(full.File.URL));
  }
  ASSIGN_OR_RETURN(std::optional<release::AcceptedRelease> signedRelease, checkRelease(full));
  RETURN_IF_ERROR(deployment::CheckPackageVersion(full.Manifest, logger));
  RETURN_IF_ERROR(deployment::CheckPackageSpaceRequirements(full.File.Size, full.Manifest, logger));
  record.manifest = full.Manifest;
  logger.Log("downloading the full package {} after a failed delta ({} bytes)",
             deployment::GetPackageName(full.File.URL), full.File.Size);
  return downloadFullPackage(context, progress, full, signedRelease, record);
}

Result<std::optional<release::AcceptedRelease>> checkRequestedRelease(
    network::PackageInfo& answer, const ReleaseCheck& checkRelease,
    const FullPackageRequest& requestFullPackage, const Logger& logger) {
  auto accepted = checkRelease(answer);
  if (accepted || !isDeltaAnswer(answer)) return accepted;
  logger.Log("the update by delta failed, the full package follows: {}", accepted.error());
  ASSIGN_OR_RETURN(answer, requestFullPackage());
  if (isDeltaAnswer(answer)) {
    return Errorf("the server answered the delta package {} to a request for the full package",
                  deployment::GetPackageName(answer.File.URL));
  }
  return checkRelease(answer);
}

Result<std::string> downloadRequestedPackage(
    const CancellationToken& context, const utils::Progression& progress, Function& record,
    const network::PackageInfo& answer,
    const std::optional<release::AcceptedRelease>& signedRelease, const std::string& installed,
    const FullPackageRequest& requestFullPackage, const ReleaseCheck& checkRelease) {
  const Logger& logger = record.logger;
  if (!isDeltaAnswer(answer)) {
    return downloadFullPackage(context, PartialProgress(progress, kDownloadStart, kDownloadEnd),
                               answer, signedRelease, record);
  }
  float reached = kDownloadStart;
  const utils::Progression deltaProgress = [&](float x) {
    const float value = kDownloadStart + x * (kDeltaEnd - kDownloadStart);
    reached = std::max(reached, value);
    utils::Report(progress, value);
  };
  auto rebuilt =
      downloadDeltaPackage(context, deltaProgress, answer, signedRelease, installed, logger);
  if (rebuilt) {
    // The rebuilt image is the package file: its digest is the one it was checked against.
    record.packageDigest = utils::AsciiLower(answer.Delta->ChecksumAlgorithm) + ":" +
                           utils::AsciiLower(answer.Delta->TargetImageChecksum);
    return rebuilt;
  }
  logger.Log("the update by delta failed, the full package follows: {}", rebuilt.error());
  return downloadFullPackageAfterDelta(context, PartialProgress(progress, reached, kDownloadEnd),
                                       record, requestFullPackage, checkRelease);
}

Status keepImageProof(const std::string& packagePath, const std::string& installedFolder) {
  const std::string proof = delta::ImageProofPath(packagePath);
  if (!isRegularFile(proof)) return Ok();
  return utils::MoveRetryWithError(NeverCancelled(), proof,
                                   platform::JoinPath(installedFolder, platform::BaseName(proof)));
}

}  // namespace tolvar::install
