#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/configuration/configuration.h"
#include "common/deployment/package.h"
#include "common/deployment/paths.h"
#include "common/deployment/series.h"
#include "common/environment/environment.h"
#include "common/module/config.h"
#include "common/release/release.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/text.h"
#include "common/utils/versions.h"
#include "installer/install/steps.h"

namespace tolvar::install {

namespace {

using namespace std::chrono;
using utils::PartialProgress;

// Matched exactly, case included. These words are tried before dates, versions and distributions,
// so none of them can name a distribution in the combined argument.
constexpr std::array<std::string_view, 4> kChannelWords = {"bad", "dev", "norvane", "public"};

// True for empty text as well. Callers pass slices of fixed length, so std::stoi never receives an
// empty string. The cast matters because std::isdigit is undefined for negative char values.
bool allDigits(std::string_view text) {
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A calendar date from its digits; nullopt for a day that does not exist.
std::optional<sys_days> civilDate(std::string_view yyyy, std::string_view mm, std::string_view dd) {
  // Checked before conversion because std::stoi throws on letters and would accept a sign or
  // leading spaces.
  if (!allDigits(yyyy) || !allDigits(mm) || !allDigits(dd)) return std::nullopt;
  year_month_day date{year{std::stoi(std::string(yyyy))},
                      month{static_cast<unsigned>(std::stoi(std::string(mm)))},
                      day{static_cast<unsigned>(std::stoi(std::string(dd)))}};
  // Rejects well-formed digits that name no day, such as 30 February.
  if (!date.ok()) return std::nullopt;
  return sys_days(date);
}

// Zero padding keeps the result at eight digits, the length isReleaseDate requires: 5 March 2024
// gives 20240305.
std::string formatYYYYMMDD(sys_days date) {
  year_month_day ymd(date);
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Whether the forced value is a release date (eight digits of an existing day, year first).
bool isReleaseDate(std::string_view text) {
  // The length test comes first and keeps the slices in range. 20240305 passes; the day-first
  // 05032024 does not, since it would be month 20 of year 503.
  return text.size() == 8 && civilDate(text.substr(0, 4), text.substr(4, 2), text.substr(6, 2));
}

// The last element of a URL or path.
std::string lastElement(std::string_view path) {
  // Accepts both separators, so a Windows path and a URL work alike. Text ending in a separator
  // gives an empty name.
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads the config at the moment of the call, so forced channel and distribution must be written
// to it beforehand. updaterConfig must not be null.
model::RequestContext packageRequestContext(const Function& record) {
  const configuration::UpdaterConfig& config = *record.updaterConfig;
  return environment::NewRequestContext(config.Distribution, config.Channel, config.InstallationID,
                                        config.ServerInstallation, true, record.Locale);
}

// With trusted keys, an answer is taken only when a statement vouches for it: a package's, or
// a delta's that also names the two images.
Result<std::optional<release::AcceptedRelease>> checkPackageRelease(
    const network::PackageInfo& answer, const std::string& forcedVersion, bool forced,
    const Function& record) {
  const std::string name = deployment::GetPackageName(answer.File.URL);
  const model::RequestContext context = packageRequestContext(record);
  return release::CheckAnswer(
      answer.SignedStatement,
      isDeltaAnswer(answer)
          ? release::DeltaExpectation(answer, name, context, forcedVersion, forced)
          : release::PackageExpectation(answer, name, context, forcedVersion, forced),
      record.logger);
}

// Decides whether the updater may fast-forward past the latest package, after a forced
// version or date.
Status decideFastForward(const std::string& requestedVersion, const std::string& latestVersion,
                         const std::string& atReleaseDate, Function& record) {
  configuration::UpdaterConfig& config = *record.updaterConfig;
  const Logger& logger = record.logger;
  // The comparisons below are plain string comparisons, hence the canonical forms. A version that
  // has none ends the step with an error before the config is touched.
  ASSIGN_OR_RETURN(std::string requested, utils::CanonicalizePackageVersion(requestedVersion));
  ASSIGN_OR_RETURN(std::string latest, utils::CanonicalizePackageVersion(latestVersion));
  if (requested < latest) {
    if (!atReleaseDate.empty()) {
      logger.Log("Requested package {} at date {} is less recent than latest available package "
                 "{}, disabling auto updates",
                 requestedVersion, atReleaseDate, latestVersion);
    } else {
      logger.Log("Requested package {} is less recent than latest available package {}, "
                 "disabling auto updates",
                 requestedVersion, latestVersion);
    }
    // The only branch that changes AutoUpdateEnabled; the others leave the user's setting alone.
    config.FastForwardEnabled = false;
    config.AutoUpdateEnabled = false;
  } else if (requested == latest) {
    // Already on the latest package, so there is nothing to run ahead of.
    config.FastForwardEnabled = false;
  } else if (config.AutoUpdateEnabled) {
    logger.Log("Requested package {} is more recent than latest available package {} and auto "
               "updates are enabled, enabling Fast-forward mode",
               requestedVersion, latestVersion);
    // Needs both a requested package newer than the latest and auto updates switched on; with
    // updates off the flag is cleared instead.
    config.FastForwardEnabled = true;
  } else {
    logger.Log("Requested package {} is more recent than latest available package {} but auto "
               "updates are disabled",
               requestedVersion, latestVersion);
    config.FastForwardEnabled = false;
  }
  return Ok();
}

}  // namespace

// Reads the day first, unlike isReleaseDate: 05032024 and 05.03.2024 both give 5 March 2024, while
// 20240305 fails as month 24. On failure the flag is false and the date is merely today's.
std::pair<bool, sys_days> tryParseReleaseDate(std::string_view text) {
  if (text.size() == 8) {
    if (auto date = civilDate(text.substr(4, 4), text.substr(2, 2), text.substr(0, 2))) {
      return {true, *date};
    }
  }
  if (text.size() == 10 && text[2] == '.' && text[5] == '.') {
    if (auto date = civilDate(text.substr(6, 4), text.substr(3, 2), text.substr(0, 2))) {
      return {true, *date};
    }
  }
  // Midnight UTC of the current day; handleCombineInstall ignores it because the flag is false.
  return {false, floor<days>(system_clock::now())};
}

// Splits the argument at dashes and sorts each piece into channel, date, distribution or version,
// in any order. The first piece of a kind wins and replaces the matching forced option; later ones
// of that kind are logged and dropped. For example, dev-05032024 sets ForcedChannel to dev and
// ForcedVersion to 20240306.
void handleCombineInstall(Function& record) {
  options::Options& opts = record.Opts;
  if (opts.CombineInstall.empty()) return;
  const Logger& logger = record.logger;
  bool channelSet = false, dateSet = false, distributionSet = false, versionSet = false;
  std::string_view rest = opts.CombineInstall;
  while (true) {
    size_t dash = rest.find('-');
    // Without a further dash the position is npos and substr takes all that remains, so the last
    // piece needs no special case.
    std::string piece(rest.substr(0, dash));
    if (std::find(kChannelWords.begin(), kChannelWords.end(), piece) != kChannelWords.end()) {
      if (channelSet) {
        logger.Log("detected channel {} in combine-install argument but it has already be set, "
                   "ignoring it",
                   piece);
      } else {
        logger.Log("detected channel {} in combine-install argument", piece);
        opts.ForcedChannel = piece;
        channelSet = true;
      }
    } else if (auto [isDate, date] = tryParseReleaseDate(piece); isDate) {
      if (dateSet) {
        logger.Log("detected release date {} in combine-install argument but it has already be "
                   "set, ignoring it",
                   piece);
      } else {
        logger.Log("detected release date {} in combine-install argument", piece);
        // Packages released before the end of the named day.
        opts.ForcedVersion = formatYYYYMMDD(date + days{1});
        dateSet = true;
      }
    } else if (!utils::CanonicalizePackageVersion(piece)) {
      // The fallback for text that is no channel, date or version, so a misspelt channel ends up
      // as a distribution.
      if (distributionSet) {
        logger.Log("detected distribution {} in combine-install argument but it has already be "
                   "set, ignoring it",
                   piece);
      } else {
        logger.Log("detected distribution {} in combine-install argument", piece);
        opts.ForcedDistribution = piece;
        distributionSet = true;
      }
    } else if (versionSet) {
      logger.Log("detected package version {} in combine-install argument but it has already be "
                 "set, ignoring it",
                 piece);
    } else {
      logger.Log("detected package version {} in combine-install argument", piece);
      // A date writes this same option but has its own flag, so when both appear the later piece
      // decides.
      opts.ForcedVersion = piece;
      versionSet = true;
    }
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
}

// Prepares the download folder for one package, named after its path or URL, so it serves both a
// download and a user's file. The folder is cleaned first, then the installed and pending source
// folders are each given the chance to supply the package. Callers run it before they look for,
// download or copy the file.
Status ensureOptimizedDownloadedFolder(const CancellationToken& context,
                                       const std::string& packagePathOrUrl, const Logger& logger) {
  const std::string name = deployment::GetPackageName(packagePathOrUrl);
  const std::string downloaded = deployment::DownloadedSourceFolder();
  RETURN_IF_ERROR(deployment::CleanSourceFolder(context, downloaded, name, logger));
  RETURN_IF_ERROR(
      deployment::MovePackage(deployment::InstalledSourceFolder(), downloaded, name, logger));
  return deployment::MovePackage(deployment::PendingSourceFolder(), downloaded, name, logger);
}

Result<std::string> downloadFullPackage(const CancellationToken& context,
                                        const utils::Progression& progress,
                                        const network::PackageInfo& answer,
                                        const std::optional<release::AcceptedRelease>& signedRelease,
                                        Function& record) {
  const Logger& logger = record.logger;
  RETURN_IF_ERROR(ensureOptimizedDownloadedFolder(context, answer.File.URL, logger));
  const std::string downloaded = deployment::DownloadedSourceFolder();
  logger.Log("Download package and save in {} (url: {}, checksum: {}, size: {})",
             platform::JoinPath(downloaded, lastElement(answer.File.URL)), answer.File.URL,
             answer.File.Checksum, answer.File.Size);
  ASSIGN_OR_RETURN(std::string path, deployment::DownloadPackage(downloaded, false, progress,
                                                                 answer.File, logger));
  RETURN_IF_ERROR(release::AcceptDownloadedFile(signedRelease, path, logger));
  // Verified by the download when both are given.
  if (!answer.File.Checksum.empty() && !answer.File.ChecksumAlgorithm.empty()) {
    record.packageDigest = utils::AsciiLower(answer.File.ChecksumAlgorithm) + ":" +
                           utils::AsciiLower(answer.File.Checksum);
  }
  return path;
}

Status downloadLatestPackage(const CancellationToken& context, const utils::Progression& progress,
                             const frame::StepFn&, Function& record) {
  const Logger& logger = record.logger;
  handleCombineInstall(record);
  const options::Options& opts = record.Opts;
  configuration::UpdaterConfig& config = *record.updaterConfig;
  if (!opts.ForcedChannel.empty()) config.Channel = opts.ForcedChannel;
  if (!opts.ForcedDistribution.empty()) config.Distribution = opts.ForcedDistribution;

  std::string atReleaseDate, forcedPackageVersion;
  std::optional<network::PackageInfo> latest;
  if (!opts.ForcedVersion.empty()) {
    ASSIGN_OR_RETURN(latest, network::SendPackageRequestInfo(context, "", "", "", record.machine,
                                                             packageRequestContext(record),
                                                             logger));
    if (isReleaseDate(opts.ForcedVersion)) {
      logger.Log("Forcing download of package version before release date {}", opts.ForcedVersion);
      atReleaseDate = opts.ForcedVersion;
    } else {
      logger.Log("Forcing download of package version {}", opts.ForcedVersion);
      forcedPackageVersion = opts.ForcedVersion;
    }
  }

  const std::string installed = installedPackageForDelta(logger);
  auto requestPackage = [&](const std::string& currentPackageName) {
    return network::SendPackageRequestInfo(context, currentPackageName, atReleaseDate,
                                           forcedPackageVersion, record.machine,
                                           packageRequestContext(record), logger);
  };
  ASSIGN_OR_RETURN(network::PackageInfo requested, requestPackage(installed));
  const FullPackageRequest requestFullPackage = [&] { return requestPackage(""); };
  const ReleaseCheck checkRelease = [&](const network::PackageInfo& answer) {
    return checkPackageRelease(answer, forcedPackageVersion, !opts.ForcedVersion.empty(), record);
  };

  // Before anything is saved or downloaded.
  if (latest) RETURN_IF_ERROR(checkPackageRelease(*latest, "", false, record));
  ASSIGN_OR_RETURN(std::optional<release::AcceptedRelease> signedRelease,
                   checkRequestedRelease(requested, checkRelease, requestFullPackage, logger));

  if (latest) {
    RETURN_IF_ERROR(decideFastForward(requested.Manifest.PackageVersion,
                                      latest->Manifest.PackageVersion, atReleaseDate, record));
  } else {
    config.FastForwardEnabled = false;
  }
  // Saved before the checks: the choice of channel, distribution and fast-forward stays even
  // when the package cannot be installed.
  RETURN_IF_ERROR(configuration::SaveUpdaterConfig(config, logger));
  utils::Report(progress, 0.05f);

  RETURN_IF_ERROR(deployment::CheckPackageVersion(requested.Manifest, logger));
  utils::Report(progress, 0.075f);
  RETURN_IF_ERROR(
      deployment::CheckPackageSpaceRequirements(requested.File.Size, requested.Manifest, logger));
  utils::Report(progress, 0.1f);

  record.manifest = requested.Manifest;
  ASSIGN_OR_RETURN(record.latestFullPackageFilePath,
                   downloadRequestedPackage(context, progress, record, requested, signedRelease,
                                            installed, requestFullPackage, checkRelease));

  logger.Log("extract package config: begin");
  ASSIGN_OR_RETURN(model::InstallationConfig installConfig,
                   deployment::LoadInstallConfig(record.latestFullPackageFilePath, false, false,
                                                 PartialProgress(progress, 0.9f, 1.0f), logger));
  record.configuration = module::CompleteInstallConfig(installConfig, record.manifest);
  logger.Log("extract package config: end");
  return Ok();
}

Status downloadCustomPackage(const CancellationToken& context, const utils::Progression& progress,
                             const frame::StepFn&, Function& record) {
  const Logger& logger = record.logger;
  const std::string& package = record.Opts.Package;
  // A delta package holds no image of its own: only the server's description of the package
  // it stands for lets it be rebuilt.
  if (deployment::IsDeltaPackage(deployment::GetPackageName(package))) {
    return Errorf("{} is a delta package, which only an update from the server can apply",
                  package);
  }
  // The user's file is only read, once, into the download folder: everything else (reading
  // its metadata, the uncompressed image, a corrupted image's removal) happens on the copy.
  ASSIGN_OR_RETURN(int64_t size, utils::GetFileSize(package));
  release::LogUnsignedPackageFile(package, logger);
  RETURN_IF_ERROR(ensureOptimizedDownloadedFolder(context, package, logger));
  const std::string target =
      platform::JoinPath(deployment::DownloadedSourceFolder(), lastElement(package));
  logger.Log("Copy custom package and save in {} (size: {})", target, size);
  ASSIGN_OR_RETURN(bool same, deployment::CustomPackageMatches(target, package));
  if (!same) {
    RETURN_IF_ERROR(deployment::removeOtherPackageForm(target, logger));
    RETURN_IF_ERROR(utils::CopyFileRetryWithError(context, package, target));
  }

  ASSIGN_OR_RETURN(model::Manifest manifest,
                   deployment::LoadManifest(target, false, true,
                                            PartialProgress(progress, 0.0f, 0.1f), logger));
  RETURN_IF_ERROR(deployment::CheckPackageVersion(manifest, logger));
  utils::Report(progress, 0.075f);
  RETURN_IF_ERROR(
      deployment::CheckPackageSpaceRequirements(static_cast<uint64_t>(size), manifest, logger));
  utils::Report(progress, 0.1f);

  manifest.ReleaseDate = std::string(kCustomPackageReleaseDate);
  record.manifest = manifest;
  utils::Report(progress, 0.9f);
  record.latestFullPackageFilePath = target;

  logger.Log("extract package config: begin");
  ASSIGN_OR_RETURN(model::InstallationConfig config,
                   deployment::LoadInstallConfig(target, false, true,
                                                 PartialProgress(progress, 0.9f, 1.0f), logger));
  record.configuration = module::CompleteInstallConfig(config, record.manifest);
  logger.Log("extract package config: end");
  return Ok();
}

// The script's file name decides what it replaces: a path ending in install.json supplies the
// configuration, one ending in manifest.json the manifest, and the other half comes from the
// latest stored metadata. Any other path leaves both halves to the latest metadata. The match is
// on the ending and case-sensitive, so my-install.json also counts as a configuration.
Status loadLatestMetadata(const CancellationToken&, const utils::Progression& progress,
                          const frame::StepFn&, Function& record) {
  const Logger& logger = record.logger;
  const std::string& script = record.Opts.Script;
  if (script.ends_with("install.json")) {
    logger.Log("loading custom install script at path {}", script);
    ASSIGN_OR_RETURN(record.configuration, module::LoadInstallationConfigAtPath(script));
  } else {
    ASSIGN_OR_RETURN(record.configuration, module::LoadLatestInstallationConfig(logger));
  }
  utils::Report(progress, 0.33f);
  if (script.ends_with("manifest.json")) {
    logger.Log("loading custom manifest script at path {}", script);
    ASSIGN_OR_RETURN(record.manifest, module::LoadManifestAtPath(script));
  } else {
    ASSIGN_OR_RETURN(record.manifest, module::LoadLatestManifest(logger));
  }
  utils::Report(progress, 0.67f);
  // Waits until both halves are loaded, as either may come from the custom path.
  record.configuration = module::CompleteInstallConfig(record.configuration, record.manifest);
  utils::Report(progress, 1.0f);
  return Ok();
}

}  // namespace tolvar::install
