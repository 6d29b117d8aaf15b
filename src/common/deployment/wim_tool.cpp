#include "common/deployment/wim_tool.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/utf16.h"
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
#include "platform/process.h"

namespace tolvar::deployment {

namespace {

using localization::Localization;
using localization::NewStratockError;

Error corruptedImage(std::string detail) {
  // isCorruptedWimImage looks for exactly this prefix, so rewording it would stop that check from
  // recognising these errors.
  return Errorf("corrupted WIM image: {}", detail);
}

// What the tool wrote, as text: line ends normalised, the carriage returns it puts before
// its messages dropped, trailing blanks removed.
std::string toolWords(std::string_view written) {
  std::string text;
  text.reserve(written.size());
  for (char c : written) {
    if (c != '\r') text.push_back(c);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && text.front() == '\n') text.erase(0, 1);
  return text;
}

// The tool's own account of a failure, on one line: its error lines ("[ERROR] ..."), or all
// it said when it gave none; bounded, since it ends up in the owner's result.
std::string toolCause(std::string_view standardError) {
  const std::string words = toolWords(standardError);
  std::string errors, all;
  size_t start = 0;
  while (start <= words.size()) {
    size_t end = words.find('\n', start);
    if (end == std::string::npos) end = words.size();
    std::string_view line = std::string_view(words).substr(start, end - start);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty()) {
      std::string& into = line.starts_with("[ERROR]") ? errors : all;
      if (!into.empty()) into += ' ';
      into += line;
    }
    start = end + 1;
  }
  std::string cause = errors.empty() ? all : errors;
  constexpr size_t kMaxCause = 1000;
  if (cause.size() > kMaxCause) cause = cause.substr(0, kMaxCause) + "...";
  return cause;
}

// The tool's words for a full disk, on this platform's tool and on Windows' (ENOSPC; Windows
// error 112 and its NTSTATUS c000007f).
bool saysDiskIsFull(std::string_view standardError) {
  for (std::string_view sign : {"No space left on device", "not enough space on the disk",
                                "(err=112)", "status=c000007f"}) {
    if (standardError.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// The tool's codes of a failed file operation (link, folder, open, read, rename, write...).
bool isToolIOError(int exitCode) {
  switch (exitCode) {
    case 35: case 37: case 47: case 48: case 50: case 51: case 52: case 72:
      return true;
    default:
      return false;
  }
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

// One run of the image tool, as it ended.
struct ToolRun {
  std::vector<std::string> arguments;
  // When set, standard output goes here in pieces as it comes and is not kept.
  std::function<void(std::string_view)> onOutput;
  // Variables set for the tool besides this process's own.
  std::map<std::string, std::string> environment;
};
struct ToolOutcome {
  int exitCode = 0;
  std::string output;  // standard output, unless streamed
  std::string standardError;
};

// Runs the tool: the command line logged is the one run; what the tool says on standard
// error is logged whenever it says anything, whatever its exit code.
Result<ToolOutcome> runWimTool(const ToolRun& run, bool optionalTool,
                               const utils::Progression& progress, const Logger& logger) {
  WimToolPath tool = ensureLatestWimTool(kWimToolName, optionalTool,
                                         utils::PartialProgress(progress, 0, 0.1f), logger);
  if (tool.error) return *tool.error;
  // A link in place of the tool would run any program: it goes, and the tool is fetched.
  RETURN_IF_ERROR(RemoveForeignLinks(tool.path, logger));
  platform::ProcessStartInfo info;
  info.executable = tool.path;
  info.arguments = run.arguments;
  info.hidden = true;
  info.onStandardOutput = run.onOutput;
  if (!run.environment.empty()) {
    std::map<std::string, std::string> environment = platform::GetEnvironment();
    for (const auto& [name, value] : run.environment) environment[name] = value;
    info.environment.emplace();
    for (const auto& [name, value] : environment) info.environment->push_back(name + "=" + value);
  }
  logger.Log("launching wim tool {}", platform::FormatCommandLine(tool.path, run.arguments));
  auto outcome = platform::RunProcess(info);
  if (!outcome) return handleSpawnError(std::string(kWimToolName), outcome.error());
  if (std::string said = toolWords(outcome->standardError); !said.empty()) {
    logger.Log("wimlib-imagex log: {}", said);
  }
  return ToolOutcome{outcome->exitCode, std::move(outcome->standardOutput),
                     std::move(outcome->standardError)};
}

}  // namespace

Error WimToolError(std::string toolName, const Error& internalError) {
  // The new error takes over the text of the internal one and carries it along, so the real reason
  // stays visible while the kind tells callers to fetch the tool.
  return Error(ErrorKind::WimTool, internalError.message(), std::nullopt, internalError,
               WimToolErrorDetail{std::move(toolName)});
}

std::string WimToolErrorName(const Error& error) {
  if (!error.Is(ErrorKind::WimTool)) return "";
  // The pointer form of any_cast gives null instead of throwing when the detail has another type,
  // so such an error has an empty name.
  const auto* detail = std::any_cast<WimToolErrorDetail>(&error.detail());
  return detail ? detail->ToolName : "";
}

bool isCorruptedWimImage(const Error& error) {
  // Only the start of the text counts: an error wrapped with words in front of it is no longer
  // recognised. The same holds for isAccessDeniedWimImage.
  return error.message().starts_with("corrupted WIM image");
}
bool isAccessDeniedWimImage(const Error& error) {
  return error.message().starts_with("access denied WIM image");
}
bool isWimToolError(const Error& error) { return error.Is(ErrorKind::WimTool); }

Status handleWimImageLibExitCode(int exitCode, std::string_view standardError) {
  const std::string words = toolWords(standardError);
  switch (exitCode) {
    case 0:
      return Ok();
    case 35: case 37: case 47: case 48: case 50: case 51: case 52: case 72:  // isToolIOError
      // A disk that filled up is not a damaged image: making the image again would not help.
      if (saysDiskIsFull(words)) return NewStratockError(Localization::NotEnoughSpace);
      if (words.find("access") != std::string::npos ||
          words.find("80070005") != std::string::npos ||
          words.find("c0000043") != std::string::npos) {
        return Errorf("access denied WIM image: {}", words);
      }
      return corruptedImage(fmt::format("I/O error ({}). Stderr: {}", exitCode, words));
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
      if (std::string cause = toolCause(standardError); !cause.empty()) {
        return Errorf("wimlib-imagex returned code {}: {}", platform::DescribeExitCode(exitCode),
                      cause);
      }
      return Errorf("wimlib-imagex returned code {}", platform::DescribeExitCode(exitCode));
  }
}

Error handleZstError(const Error& error) {
  // The message text is what separates a full disk, which a fresh archive would not cure, from a
  // damaged archive.
  if (error.message().find("There is not enough space on the disk") != std::string::npos) {
    return NewStratockError(Localization::NotEnoughSpace);
  }
  return Errorf("corrupted ZST file: {}", error.message());
}

Error handleSpawnError(const std::string& toolName, const Error& error) {
  // Only these two failures mean that the program file itself is missing or unusable, so only they
  // may lead to a download. Any other launch failure is passed on as a readable system error.
  if (utils::IsNotExistError(error) || IsInvalidProcess(error)) {
    return WimToolError(toolName, error);
  }
  return utils::PrettifyOSError(error);
}

Result<WimToolVersionArgs> getWimToolVersionArgs(std::string_view toolName) {
  // The name is searched for rather than compared, so a full path or a name with an extension
  // works too. Each pattern needs the version in its first group, which getWimToolVersion reads:
  // "wimlib-imagex 1.2.3 (using" gives "1.2.3".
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
  if (launched.exitCode != 0) {
    return Errorf("wim tool exited with code {}", platform::DescribeExitCode(launched.exitCode));
  }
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
  run.arguments = {"apply", wimPath, destination, "--no-acls"};
  // Where a program is a file with the execute permission, the image's UNIX data (kept by
  // the packer) makes the modules programs again; Windows keeps no such data, and the tool
  // refuses to apply it there.
  if (platform::kFilesCarryUnixModes) run.arguments.push_back("--unix-data");
  // Its progress lines are of no use here.
  run.onOutput = [](std::string_view) {};
  ASSIGN_OR_RETURN(ToolOutcome outcome, runWimTool(run, optionalTool, progress, logger));
  if (outcome.exitCode != 0) {
    // The tool's words for a full disk may be lost (a name it cannot print cuts its message
    // short): a volume left without space says it too.
    constexpr uint64_t kFullDisk = 1 << 20;
    if (isToolIOError(outcome.exitCode) && utils::GetFreeDiskSpace(destination) < kFullDisk) {
      logger.Log("the disk holding {} is full", destination);
      return NewStratockError(Localization::NotEnoughSpace);
    }
    return handleWimImageLibExitCode(outcome.exitCode, outcome.standardError);
  }
  // A file the tool leaves out it only warns about: the series would miss it.
  const std::string words = toolWords(outcome.standardError);
  constexpr std::string_view kLeftOut = "Not extracting ";
  if (size_t at = words.find(kLeftOut); at != std::string::npos) {
    size_t end = words.find('\n', at);
    if (end == std::string::npos) end = words.size();
    return Errorf("wimlib-imagex did not extract {}",
                  std::string_view(words).substr(at + kLeftOut.size(), end - at - kLeftOut.size()));
  }
  utils::Report(progress, 1);
  return Ok();
}

Result<std::vector<uint8_t>> loadWimImageEntry(const std::string& wimPath, const std::string& entry,
                                               bool optionalTool,
                                               const utils::Progression& progress,
                                               const Logger& logger) {
  ToolRun run;
  run.arguments = {"extract", wimPath, "1", entry, "--to-stdout"};
  ASSIGN_OR_RETURN(ToolOutcome outcome, runWimTool(run, optionalTool, progress, logger));
  if (outcome.exitCode == 49) return Errorf("cannot find entry {} in wim", entry);
  RETURN_IF_ERROR(handleWimImageLibExitCode(outcome.exitCode, outcome.standardError));
  utils::Report(progress, 1);
  return std::vector<uint8_t>(outcome.output.begin(), outcome.output.end());
}

namespace {

// Cuts a stream into the lines that normalising its line ends ("\n\r", then "\r\n", become
// "\n") and splitting it at "\n" would give, holding one line at a time.
class LineSplitter {
 public:
  // Only a reference to the function is stored, so the function has to outlive the splitter.
  explicit LineSplitter(const std::function<void(std::string_view)>& onLine) : onLine_(onLine) {}
  // The unfinished line stays in `line_` between calls, so a chunk may end anywhere, even between
  // "\r" and "\n". The chunks "a\r" and "\nb\n\rc", followed by Finish, give "a", "b" and "c".
  void Feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c != '\n') {
        line_ += c;
        continue;
      }
      std::string_view line = withoutLeadingReturn();
      if (line.ends_with('\r')) line.remove_suffix(1);
      // The view points into `line_`, which is cleared next, so a receiver that keeps the line has
      // to copy it.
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
    // The very first line keeps a leading "\r", since no line end precedes it.
    if (!first_ && line.starts_with('\r')) line.remove_prefix(1);
    return line;
  }

  const std::function<void(std::string_view)>& onLine_;
  std::string line_;
  bool first_ = true;
};

}  // namespace

std::string decodeWimToolText(std::string_view bytes, platform::ProgramTextEncoding encoding) {
  if (encoding == platform::ProgramTextEncoding::kUtf8) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) AppendUtf8(text, static_cast<unsigned char>(c));
  return text;
}

bool wimToolListingMayCutNames() {
  return platform::kProgramTextEncoding == platform::ProgramTextEncoding::kLatin1Cut;
}

Status forEachWimImageEntry(const std::string& wimPath, bool optionalTool,
                            const utils::Progression& progress,
                            const std::function<void(std::string_view)>& onEntry,
                            const Logger& logger) {
  const std::function<void(std::string_view)> onLine = [&](std::string_view line) {
    onEntry(decodeWimToolText(line, platform::kProgramTextEncoding));
  };
  LineSplitter lines(onLine);
  ToolRun run;
  run.arguments = {"dir", wimPath};
  run.onOutput = [&](std::string_view chunk) { lines.Feed(chunk); };
  ASSIGN_OR_RETURN(ToolOutcome outcome, runWimTool(run, optionalTool, progress, logger));
  RETURN_IF_ERROR(handleWimImageLibExitCode(outcome.exitCode, outcome.standardError));
  lines.Finish();
  utils::Report(progress, 1);
  return Ok();
}

Result<std::vector<std::string>> listWimImageEntries(const std::string& wimPath, bool optionalTool,
                                                     const utils::Progression& progress,
                                                     const Logger& logger) {
  std::vector<std::string> entries;
  // On a failure the entries collected so far are dropped and only the error is returned.
  RETURN_IF_ERROR(forEachWimImageEntry(
      wimPath, optionalTool, progress,
      [&](std::string_view entry) { entries.emplace_back(entry); }, logger));
  return entries;
}

Result<bool> wimImageHasEntry(const std::string& wimPath, const std::string& path,
                              bool optionalTool, const Logger& logger) {
  ToolRun run;
  run.arguments = {"dir", wimPath, "1", "--path=" + path, "--one-file-only"};
  run.onOutput = [](std::string_view) {};
  // Windows' tool finds a path whatever its letter case unless told otherwise.
  run.environment = {{"WIMLIB_IMAGEX_IGNORE_CASE", "0"}};
  ASSIGN_OR_RETURN(ToolOutcome outcome, runWimTool(run, optionalTool, {}, logger));
  if (outcome.exitCode == 49) return false;
  RETURN_IF_ERROR(handleWimImageLibExitCode(outcome.exitCode, outcome.standardError));
  return true;
}

namespace {

// The text of the first element `name` inside `xml` (an element without attributes).
std::optional<std::string_view> elementText(std::string_view xml, std::string_view name) {
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  const size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(start + open.size(), end - start - open.size());
}

std::optional<uint64_t> parseCount(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The INDEX attribute of an element's start tag ("<IMAGE INDEX="1">").
std::optional<std::string_view> indexAttribute(std::string_view tag) {
  const size_t at = tag.find("INDEX=");
  if (at == std::string_view::npos || at + 7 > tag.size()) return std::nullopt;
  const char quote = tag[at + 6];
  if (quote != '"' && quote != '\'') return std::nullopt;
  const size_t end = tag.find(quote, at + 7);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(at + 7, end - at - 7);
}

}  // namespace

namespace {

// The file's first `limit` bytes at most (a file larger than that is an error).
Result<std::string> readAtMost(const std::string& path, size_t limit) {
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::Open(path, platform::kOpenReadOnly | platform::kOpenNoLink));
  std::string content;
  std::vector<uint8_t> buffer(64 << 10);
  for (;;) {
    ASSIGN_OR_RETURN(size_t read, file.Read(buffer));
    if (read == 0) return content;
    if (content.size() + read > limit) return Errorf("{} is larger than {} bytes", path, limit);
    content.append(reinterpret_cast<const char*>(buffer.data()), read);
  }
}

}  // namespace

Result<WimImageCounts> parseWimImageCounts(std::string_view utf16Xml) {
  std::u16string wide(utf16Xml.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(static_cast<unsigned char>(utf16Xml[2 * i]) |
                                    (static_cast<unsigned char>(utf16Xml[2 * i + 1]) << 8));
  }
  const std::string xml = Utf16ToUtf8(wide);
  // The image elements; their counts are plain child elements, and a name or a description
  // holding such a tag would have it escaped.
  for (size_t at = xml.find("<IMAGE"); at != std::string::npos; at = xml.find("<IMAGE", at + 1)) {
    const size_t tagEnd = xml.find('>', at);
    if (tagEnd == std::string::npos) break;
    const std::string_view tag = std::string_view(xml).substr(at, tagEnd - at);
    if (tag.size() > 6 && !std::isspace(static_cast<unsigned char>(tag[6]))) continue;
    if (indexAttribute(tag) != "1") continue;
    const size_t end = xml.find("</IMAGE>", tagEnd);
    const std::string_view image = std::string_view(xml).substr(
        tagEnd, end == std::string::npos ? std::string::npos : end - tagEnd);
    auto folders = parseCount(elementText(image, "DIRCOUNT"));
    auto files = parseCount(elementText(image, "FILECOUNT"));
    if (!folders || !files) break;
    return WimImageCounts{*folders, *files};
  }
  return corruptedImage("the image's description gives no file and folder counts of image 1");
}

Result<WimImageCounts> readWimImageCounts(const std::string& wimPath, bool optionalTool,
                                          const utils::Progression& progress,
                                          const Logger& logger) {
  // The tool writes the description into a file as it is (UTF-16): written to a pipe it would
  // go through the C runtime's text translation on Windows.
  ASSIGN_OR_RETURN(std::string uuid, utils::NewUuid());
  const std::string xmlPath =
      platform::JoinPath(platform::GetTempPathW(), fmt::format("tolvar-image-{}.xml", uuid));
  ToolRun run;
  run.arguments = {"info", wimPath, "--extract-xml", xmlPath};
  auto outcome = runWimTool(run, optionalTool, progress, logger);
  // Bounded: a description is a few kilobytes, whatever the number of files.
  constexpr size_t kMaxDescription = 16 << 20;
  std::string xml;
  Status read = Ok();
  if (outcome && outcome->exitCode == 0) {
    auto content = readAtMost(xmlPath, kMaxDescription);
    if (content) {
      xml = std::move(*content);
    } else {
      read = content.error();
    }
  }
  (void)utils::RemoveFile(xmlPath);
  if (!outcome) return outcome.error();
  RETURN_IF_ERROR(handleWimImageLibExitCode(outcome->exitCode, outcome->standardError));
  RETURN_IF_ERROR(read);
  utils::Report(progress, 1);
  return parseWimImageCounts(xml);
}

}  // namespace tolvar::deployment
