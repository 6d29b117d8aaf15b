#include "common/deployment/wim_tool.h"

#include <functional>
#include <regex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format.h"
#include "common/deployment/paths.h"
#include "common/deployment/series.h"
#include "common/environment/environment.h"
#include "common/localization/localization.h"
#include "common/model/model.h"
#include "common/network/api.h"
#include "common/network/download.h"
#include "common/release/release.h"
#include "common/utils/checksums.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/processes.h"
#include "common/utils/text.h"
#include "common/utils/versions.h"
#include "platform/files.h"

namespace tolvar::deployment {

namespace {

using localization::Localization;
using localization::NewStratockError;

Error corruptedImage(std::string detail) {
  return Errorf("corrupted WIM image: {}", detail);
}

std::string toolPath(std::string_view toolName) {
  return platform::JoinPath(ToolsFolder(), fmt::format("{}.exe", toolName));
}

// Where the server describes the tool's current release, with the release's statement.
Result<network::ToolReleaseInfo> remoteToolRelease(std::string_view toolName,
                                                   const Logger& logger) {
  return network::SendDownloadToolRequest(NeverCancelled(), std::string(toolName), "win",
                                          environment::NewDefaultRequestContext(), logger);
}

// With trusted keys, the tool that the server describes must be the release a statement
// vouches for; a refusal ends the run before the tool is fetched or run.
Result<std::optional<release::AcceptedRelease>> checkToolRelease(
    std::string_view toolName, const network::ToolReleaseInfo& tool,
    const network::FileRequestInfo& info, const Logger& logger) {
  return release::CheckAnswer(tool.SignedStatement, release::ToolExpectation(toolName, info),
                              logger);
}

Result<network::FileRequestInfo> remoteToolInfo(const std::string& url,
                                                const utils::Progression& progress,
                                                const Logger& logger) {
  ASSIGN_OR_RETURN(auto raw,
                   network::getRawFileRequestInfoWithRedirections(NeverCancelled(), url, progress, logger));
  return raw.info;
}

// One run of the image tool: its output on exit code 0; the translated error otherwise.
// `onFailure` sees a non-zero exit code and the standard error first and may decide.
struct ToolRun {
  std::vector<std::string> arguments;
  // When set, standard output goes here in pieces as it comes and is not kept.
  std::function<void(std::string_view)> onOutput;
  // The command as logged, from the tool's path.
  std::function<std::string(const std::string&)> logLine;
  std::function<std::optional<Error>(int, const std::string&)> onFailure;
};

Result<std::string> runWimTool(const ToolRun& run, bool optionalTool,
                               const utils::Progression& progress, const Logger& logger) {
  WimToolPath tool = ensureLatestWimTool(kWimToolName, optionalTool,
                                         utils::PartialProgress(progress, 0, 0.1f), logger);
  if (tool.error) return *tool.error;
  // A link in place of the tool would run any program: it goes, and the tool is fetched.
  RETURN_IF_ERROR(RemoveForeignLinks(tool.path, logger));
  logger.WriteLine(run.logLine(tool.path));
  auto launched = run.onOutput
                      ? LaunchProcessStreamingOutput(tool.path, true, run.arguments, run.onOutput)
                      : LaunchProcessWithOpts(NeverCancelled(), logger, tool.path, std::nullopt,
                                              true, false, run.arguments);
  if (!launched) return handleSpawnError(std::string(kWimToolName), launched.error());
  if (launched->exitCode != 0) {
    if (run.onFailure) {
      if (auto error = run.onFailure(launched->exitCode, launched->output)) return *error;
    }
    RETURN_IF_ERROR(handleWimImageLibExitCode(launched->exitCode, launched->output));
  }
  utils::Report(progress, 1);
  return std::move(launched->output);
}

}  // namespace

Error WimToolError(std::string toolName, const Error& internalError) {
  return Error(ErrorKind::WimTool, internalError.message(), std::nullopt, internalError,
               WimToolErrorDetail{std::move(toolName)});
}

std::string WimToolErrorName(const Error& error) {
  if (!error.Is(ErrorKind::WimTool)) return "";
  const auto* detail = std::any_cast<WimToolErrorDetail>(&error.detail());
  return detail ? detail->ToolName : "";
}

bool isCorruptedWimImage(const Error& error) {
  return error.message().starts_with("corrupted WIM image");
}
bool isAccessDeniedWimImage(const Error& error) {
  return error.message().starts_with("access denied WIM image");
}
bool isWimToolError(const Error& error) { return error.Is(ErrorKind::WimTool); }

Status handleWimImageLibExitCode(int exitCode, std::string_view standardError) {
  switch (exitCode) {
    case 0:
      return Ok();
    case 35: case 37: case 47: case 48: case 50: case 51: case 52: case 72:
      if (standardError.find("access") != std::string_view::npos ||
          standardError.find("80070005") != std::string_view::npos ||
          standardError.find("c0000043") != std::string_view::npos) {
        return Errorf("access denied WIM image: {}", standardError);
      }
      return corruptedImage(fmt::format("I/O error ({}). Stderr: {}", exitCode, standardError));
    case 36:
      return corruptedImage("metadata not found (36)");
    case 43:
      return corruptedImage("file does not begin with the wim identifier (43)");
    case 65:
      return corruptedImage("unexpected end of file (65)");
    case 66:
      return corruptedImage("unicode string unrecognized (66)");
    case 84:
      return corruptedImage("wim is incomplete (84)");
    default:
      if (exitCode >= 13 && exitCode <= 31) {
        return corruptedImage(fmt::format("corrupted wim file ({})", exitCode));
      }
      return Errorf("wimlib-imagex returned code {}", exitCode);
  }
}

Error handleZstError(const Error& error) {
  if (error.message().find("There is not enough space on the disk") != std::string::npos) {
    return NewStratockError(Localization::NotEnoughSpace);
  }
  return Errorf("corrupted ZST file: {}", error.message());
}

Error handleSpawnError(const std::string& toolName, const Error& error) {
  if (utils::IsNotExistError(error) || IsInvalidProcess(error)) {
    return WimToolError(toolName, error);
  }
  return utils::PrettifyOSError(error);
}

Result<WimToolVersionArgs> getWimToolVersionArgs(std::string_view toolName) {
  if (toolName.find("wimlib-imagex") != std::string_view::npos) {
    return WimToolVersionArgs{"--version", R"(wimlib-imagex ([0-9\.\-]+) \(using)"};
  }
  if (toolName.find("hpatchz") != std::string_view::npos) {
    return WimToolVersionArgs{"-v", R"(HDiffPatch::hpatchz v([0-9\.\-]+))"};
  }
  return Error("wim tool is not recognized");
}

Result<std::string> getWimToolVersion(const std::string& toolPath, const std::string& argument,
                                      const std::string& pattern, const Logger& logger) {
  ASSIGN_OR_RETURN(auto launched, LaunchProcessWithOpts(NeverCancelled(), logger, toolPath, std::nullopt,
                                                        true, false, {argument}));
  if (launched.exitCode != 0) return Errorf("wim tool exited with code {}", launched.exitCode);
  const std::regex expression(pattern);
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(launched.output.begin(), launched.output.end(), expression);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  if (found.size() != 1) return Errorf("could not recognize version is stdout {}", launched.output);
  return found.front();
}

WimToolPath ensureLatestWimTool(std::string_view toolName, bool optionalTool,
                                const utils::Progression& progress, const Logger& logger) {
  const std::string path = toolPath(toolName);
  if (optionalTool) {
    logger.Log("Download of tool {} is optional. Checking if it already exists at {}", toolName,
               path);
    if (utils::Exists(path).value_or(false)) return {path, std::nullopt};
  }
  auto tool = remoteToolRelease(toolName, logger);
  if (!tool) return {path, std::nullopt};
  utils::Report(progress, 0.1f);
  auto info = remoteToolInfo(tool->Url, utils::PartialProgress(progress, 0.1f, 0.3f), logger);
  if (!info) return {path, std::nullopt};
  auto trusted = checkToolRelease(toolName, *tool, *info, logger);
  if (!trusted) return {path, trusted.error()};
  if (!utils::Exists(path).value_or(false)) return {path, std::nullopt};
  auto checksum = utils::ComputeFileChecksum(NeverCancelled(), path, info->ChecksumAlgorithm);
  if (!checksum) return {path, std::nullopt};
  utils::Report(progress, 0.8f);
  if (*checksum == info->Checksum) {
    if (*trusted) release::KeepAccepted(**trusted);
    utils::Report(progress, 1);
    return {path, std::nullopt};
  }
  if (*trusted) {
    // Only the signed release may run: a local tool that is not it is replaced, and not even
    // run to ask its version.
    return {path, WimToolError(std::string(toolName),
                               Error("the local tool is not the signed release"))};
  }

  Status failure = Ok();
  auto args = getWimToolVersionArgs(toolName);
  if (!args) {
    failure = args.error();
  } else {
    auto local = getWimToolVersion(path, args->argument, args->pattern, logger);
    if (!local) {
      failure = local.error();
    } else {
      logger.Log("local version is {} and remote is {}", *local, info->Version);
      auto newer = utils::IsVersionGreaterEx(*local, info->Version);
      if (!newer) {
        failure = newer.error();
      } else if (!*newer) {
        utils::Report(progress, 1);
        return {path, std::nullopt};
      }
    }
  }
  if (!failure) logger.Log("cannot retrieve wim tool {} version: {}", toolName, failure.error());
  return {path, WimToolError(std::string(toolName), Error("current tool version is not the latest"))};
}

Result<std::string> downloadWimTool(const Error& wimToolError, const utils::Progression& progress,
                                    const Logger& logger) {
  const std::string toolName = WimToolErrorName(wimToolError);
  logger.Log("WIM tool {} is missing or corrupted, downloading it : {}", toolName, wimToolError);
  const std::string target = toolPath(toolName);
  RETURN_IF_ERROR(RemoveForeignLinks(target, logger));
  RETURN_IF_ERROR(platform::CreateDirectories(ToolsFolder(), utils::kFolderPerm));
  ASSIGN_OR_RETURN(network::ToolReleaseInfo tool, remoteToolRelease(toolName, logger));
  ASSIGN_OR_RETURN(auto info,
                   remoteToolInfo(tool.Url, utils::PartialProgress(progress, 0, 0.1f), logger));
  ASSIGN_OR_RETURN(std::optional<release::AcceptedRelease> trusted,
                   checkToolRelease(toolName, tool, info, logger));
  // The tool is saved under its own name only: a download whose name reduces to another one
  // would land on the bootstrapper, the source folder or any other file of the tools folder.
  const std::string downloadName = network::DownloadFileName(info.URL);
  auto reduced = model::MakeFileNamePlatformIndependent(downloadName);
  if (!reduced || *reduced != platform::BaseName(target)) {
    return Errorf("cannot download wim tool {}: the server offers it as {}, which is not a "
                  "download name of {}",
                  toolName, Quote(downloadName), platform::BaseName(target));
  }
  // The tool is run once downloaded: a file the server does not vouch for with a digest is
  // never fetched.
  if (info.Checksum.empty() || info.ChecksumAlgorithm.empty()) {
    return Errorf("cannot download wim tool {}: the server gives no checksum for it", toolName);
  }
  network::DownloadOutcome downloaded = network::DownloadFile(
      NeverCancelled(), ToolsFolder(), utils::PartialProgress(progress, 0.1f, 1), logger, info,
      network::kMaxToolDownloadBytes);
  if (!downloaded.error) return downloaded.error.error();
  const std::string path = downloaded.path;
  logger.Log("WIM tool {} has been downloaded at {}", toolName, path);
  SleepForMs(1000);
  if (!utils::Exists(path).value_or(false)) {
    logger.Log("WIM tool {} has very probably been deleted by an antivirus", toolName);
    return NewStratockError(Localization::AntivirusBlocking);
  }
  // Only a file whose digest matches the server's may become a program.
  ASSIGN_OR_RETURN(std::string checksum,
                   utils::ComputeFileChecksum(NeverCancelled(), path, info.ChecksumAlgorithm));
  if (checksum != info.Checksum) {
    (void)utils::RemoveFile(path);
    return Errorf("downloaded wim tool {} has checksum {}, expected {}", toolName, checksum,
                  info.Checksum);
  }
  RETURN_IF_ERROR(release::AcceptDownloadedFile(trusted, path, logger));
  RETURN_IF_ERROR(platform::SetFilePermissions(path, 0755));
  RETURN_IF_ERROR(utils::MoveRetryWithError(NeverCancelled(), path, target));
  return target;
}

Status applyWimImage(const std::string& wimPath, const std::string& destination, bool optionalTool,
                     const utils::Progression& progress, const Logger& logger) {
  ToolRun run;
  // On this platform a program is a file with the execute permission, which the image
  // keeps only as UNIX data: without it no module of a package could be started.
  run.arguments = {"apply", wimPath, destination, "--no-acls", "--unix-data"};
  run.logLine = [&](const std::string& tool) {
    return fmt::format("launching wim tool {} apply {} {} --no-acls", tool, wimPath, destination);
  };
  auto result = runWimTool(run, optionalTool, progress, logger);
  if (!result) return result.error();
  return Ok();
}

Result<std::vector<uint8_t>> loadWimImageEntry(const std::string& wimPath, const std::string& entry,
                                               bool optionalTool,
                                               const utils::Progression& progress,
                                               const Logger& logger) {
  ToolRun run;
  run.arguments = {"extract", wimPath, "1", entry, "--to-stdout"};
  // The entry is data, kept whole (the launchers keep only a bounded part of text output).
  std::string output;
  run.onOutput = [&](std::string_view piece) { output.append(piece); };
  run.logLine = [&](const std::string& tool) {
    return fmt::format("launching wim tool {} extract {} 1 {} --to-stdout", tool, wimPath, entry);
  };
  run.onFailure = [&](int exitCode, const std::string& standardError) -> std::optional<Error> {
    logger.Log("wimlib-imagex log: {}", standardError);
    if (exitCode == 49) return Errorf("cannot find entry {} in wim", entry);
    return std::nullopt;
  };
  RETURN_IF_ERROR(runWimTool(run, optionalTool, progress, logger));
  return std::vector<uint8_t>(output.begin(), output.end());
}

namespace {

// Cuts a stream into the lines that normalising its line ends ("\n\r", then "\r\n", become
// "\n") and splitting it at "\n" would give, holding one line at a time.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& onLine) : onLine_(onLine) {}
  void Feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c != '\n') {
        line_ += c;
        continue;
      }
      std::string_view line = withoutLeadingReturn();
      if (line.ends_with('\r')) line.remove_suffix(1);
      onLine_(line);
      line_.clear();
      first_ = false;
    }
  }
  // The last line, empty after a final line end.
  void Finish() { onLine_(withoutLeadingReturn()); }

 private:
  // A "\r" right after a line end belongs to it.
  std::string_view withoutLeadingReturn() const {
    std::string_view line = line_;
    if (!first_ && line.starts_with('\r')) line.remove_prefix(1);
    return line;
  }

  const std::function<void(std::string_view)>& onLine_;
  std::string line_;
  bool first_ = true;
};

}  // namespace

Status forEachWimImageEntry(const std::string& wimPath, bool optionalTool,
                            const utils::Progression& progress,
                            const std::function<void(std::string_view)>& onEntry,
                            const Logger& logger) {
  LineSplitter lines(onEntry);
  ToolRun run;
  run.arguments = {"dir", wimPath};
  run.onOutput = [&](std::string_view chunk) { lines.Feed(chunk); };
  run.logLine = [&](const std::string& tool) {
    return fmt::format("launching wim tool {} dir {}", tool, wimPath);
  };
  run.onFailure = [&](int, const std::string& standardError) -> std::optional<Error> {
    logger.Log("wimlib-imagex log: {}", standardError);
    return std::nullopt;
  };
  RETURN_IF_ERROR(runWimTool(run, optionalTool, progress, logger));
  lines.Finish();
  return Ok();
}

Result<std::vector<std::string>> listWimImageEntries(const std::string& wimPath, bool optionalTool,
                                                     const utils::Progression& progress,
                                                     const Logger& logger) {
  std::vector<std::string> entries;
  RETURN_IF_ERROR(forEachWimImageEntry(
      wimPath, optionalTool, progress,
      [&](std::string_view entry) { entries.emplace_back(entry); }, logger));
  return entries;
}

}  // namespace tolvar::deployment
