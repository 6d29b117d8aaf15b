#include "common/deployment/series.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/deployment/repair_task.h"
#include "common/localization/localization.h"
#include "common/network/download.h"
#include "common/model/model.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/text.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/win_types.h"

namespace tolvar::deployment {

namespace p = tolvar::platform;

namespace {

// Test seams, set before the operations run (see the header).
struct Seams {
  std::mutex mutex;
  RunningProcessesSource processes;
  std::function<Status()> latestInterruption;
};

Seams& seams() {
  static Seams instance;
  return instance;
}

Result<std::vector<Process>> listAllProcesses() {
  RunningProcessesSource source;
  {
    std::lock_guard lock(seams().mutex);
    source = seams().processes;
  }
  if (source) return source();
  return GetAllRunningProcesses(true);
}

Status interruptLatestReplacement() {
  std::function<Status()> hook;
  {
    std::lock_guard lock(seams().mutex);
    hook = seams().latestInterruption;
  }
  return hook ? hook() : Ok();
}

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLowerHex(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ^S[0-9]+$ whose digits fit a signed 64-bit number.
std::optional<int64_t> serieNumber(std::string_view name) {
  if (name.size() < 2 || name[0] != 'S' || !isDigits(name.substr(1))) return std::nullopt;
  int64_t number = 0;
  auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

// ^S-[0-9a-f]{32}$ (made by this engine) or ^temp-[0-9a-f]{32}$ (made by others).
bool isTemporarySerie(std::string_view name) {
  return (name.starts_with("S-") && isLowerHex(name.substr(2), 32)) ||
         (name.starts_with("temp-") && isLowerHex(name.substr(5), 32));
}

// The product folder's entries; a missing product folder has none.
Result<std::vector<p::DirEntry>> productEntries() {
  auto entries = p::ReadDirectory(ProductFolder());
  if (!entries && utils::IsNotExistError(entries.error())) return std::vector<p::DirEntry>{};
  return entries;
}

std::string serieName(int64_t number) { return fmt::format("S{}", number); }

// The scrambled copy of a package ("<package file>.enc"): the download of the package being
// fetched, which the next run resumes.
bool isScrambledCopyOf(std::string_view name, std::string_view package) {
  return name.ends_with(network::kScrambledFileSuffix) &&
         GetPackageName(name.substr(0, name.size() - network::kScrambledFileSuffix.size())) ==
             package;
}

bool isWithin(const std::string& folder, const std::string& path) {
  const std::string base = p::CleanPath(folder);
  const std::string clean = p::CleanPath(path);
  return clean == base || clean.starts_with(base + p::kPathSeparator);
}

// The name of the series that the link `link` (in the product folder) points to; empty when
// it is no link or points elsewhere.
std::string linkedSerie(const std::string& link) {
  auto target = p::ReadLink(link);
  if (!target) return "";
  const std::string product = p::CleanPath(ProductFolder());
  const std::string resolved =
      p::CleanPath(p::IsAbsolutePath(*target) ? *target : p::JoinPath(product, *target));
  return p::DirName(resolved) == product ? p::BaseName(resolved) : "";
}


// The running processes whose executable lies in the product folder. A list of fewer than
// six processes cannot be the whole machine and is not trusted.
Result<std::vector<Process>> runningProcessesInProductFolder() {
  ASSIGN_OR_RETURN(std::vector<Process> all, listAllProcesses());
  if (all.size() < 6) return Errorf("only {} seem to be running", all.size());
  // Programs' paths come with links resolved: the folder is compared in that form.
  const std::string product = utils::ResolvedPath(ProductFolder());
  std::vector<Process> inside;
  for (Process& process : all) {
    if (process.Path.starts_with(product)) inside.push_back(std::move(process));
  }
  return inside;
}

void removeSerieFolder(const std::string& folder, const Logger& logger) {
  Status removed = utils::RemoveFolder(folder);
  if (!removed) logger.Log("error removing serie folder {}: {}", folder, removed.error());
}

void report(const utils::Progression& progress, size_t done, size_t total) {
  if (progress && total > 0) progress(static_cast<float>(done) / static_cast<float>(total));
}

// Removes the temporary series, then every candidate series from which no program runs.
void removeSeries(const std::vector<std::string>& candidates,
                  const std::vector<std::string>& temporaries, const utils::Progression& progress,
                  const Logger& logger) {
  const size_t total = candidates.size() + temporaries.size();
  for (size_t i = 0; i < temporaries.size(); ++i) {
    logger.Log("removing temporary serie folder {}", temporaries[i]);
    removeSerieFolder(temporaries[i], logger);
    report(progress, i + 1, total);
  }

  auto running = runningProcessesInProductFolder();
  if (!running) {
    logger.Log("cannot correctly retrieve running processes, switching to fallback strategy: {}",
               running.error());
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string folder = SerieFolder(candidates[i]);
    bool remove = true;
    if (auto info = p::Lstat(folder); info && info->isSymlink) {
      // Not a series of ours: the link goes, whatever it points to stays.
      logger.Log("removing serie link {}", folder);
    } else if (running) {
      const std::string resolved = utils::ResolvedPath(folder);
      // A plain text prefix, as everywhere a process is placed in a folder: a program
      // under S10 also keeps S1, which errs on the side of keeping.
      auto inside = std::find_if(running->begin(), running->end(), [&](const Process& process) {
        return process.Path.starts_with(resolved);
      });
      if (inside != running->end()) {
        logger.Log("skip cleaning of folder {} because the process {} has been detected to run inside",
                   folder, inside->Name);
        remove = false;
      } else {
        logger.Log("removing serie folder {}", folder);
      }
    } else {
      auto locked = getUnaccessibleModule(candidates[i]);
      if (!locked) {
        logger.Log("cannot correctly detect if modules are unaccessible, try anyway to remove serie folder {}: {}",
                   folder, locked.error());
      } else if (!locked->empty()) {
        logger.Log("skip cleaning of folder {} because the module {} is unaccessible", folder,
                   *locked);
        remove = false;
      } else {
        logger.Log("removing serie folder {}", folder);
      }
    }
    if (remove) removeSerieFolder(folder, logger);
    report(progress, temporaries.size() + i + 1, total);
  }
}

}  // namespace

Result<std::vector<int64_t>> AllSeries() {
  ASSIGN_OR_RETURN(std::vector<p::DirEntry> entries, productEntries());
  std::vector<int64_t> numbers;
  for (const p::DirEntry& entry : entries) {
    if (auto number = serieNumber(entry.name)) numbers.push_back(*number);
  }
  return numbers;
}

Result<std::vector<int64_t>> LatestSeries(size_t n) {
  ASSIGN_OR_RETURN(std::vector<int64_t> numbers, AllSeries());
  std::sort(numbers.begin(), numbers.end());
  if (numbers.size() > n) numbers.erase(numbers.begin(), numbers.end() - static_cast<ptrdiff_t>(n));
  return numbers;
}

Result<std::vector<int64_t>> OldestSeries(size_t n) {
  ASSIGN_OR_RETURN(std::vector<int64_t> numbers, AllSeries());
  std::sort(numbers.begin(), numbers.end());
  numbers.resize(numbers.size() > n ? numbers.size() - n : 0);
  return numbers;
}

Result<std::string> ComputeLatestSerieFolder() {
  ASSIGN_OR_RETURN(std::vector<int64_t> latest, LatestSeries(1));
  if (latest.empty()) {
    return Error::PathError("open", SerieFolder("S*"),
                            Error::OS(p::kErrorFileNotFound, p::FormatMessageW(p::kErrorFileNotFound)));
  }
  return SerieFolder(serieName(latest.front()));
}

Result<std::string> NewSerie() {
  RETURN_IF_ERROR(p::CreateDirectories(ProductFolder()));
  ASSIGN_OR_RETURN(std::vector<int64_t> latest, LatestSeries(1));
  if (latest.empty()) return serieName(1);
  // A folder of the highest number may be put there by anyone: it has no successor, and the
  // run says so instead of naming a series that is no series.
  if (latest.front() == std::numeric_limits<int64_t>::max()) {
    return Errorf("no series number is left after {}", serieName(latest.front()));
  }
  return serieName(latest.front() + 1);
}

Result<std::string> GenerateTemporarySeriePath() {
  ASSIGN_OR_RETURN(std::string uuid, utils::NewUuid());
  // The hyphens are dropped: a temporary series is "S-" and 32 hexadecimal digits.
  std::erase(uuid, '-');
  return SerieFolder("S-" + uuid);
}

Result<std::vector<std::string>> TemporarySeries() {
  ASSIGN_OR_RETURN(std::vector<p::DirEntry> entries, productEntries());
  std::vector<std::string> paths;
  for (const p::DirEntry& entry : entries) {
    if (isTemporarySerie(entry.name)) paths.push_back(SerieFolder(entry.name));
  }
  return paths;
}

Status RemoveOldestSeries(const utils::Progression& progress, const Logger& logger) {
  RETURN_IF_ERROR(p::CreateDirectories(ProductFolder()));
  std::vector<std::string> candidates;
  // After an interrupted link replacement every series may be the one to repair from.
  if (!IsLatestBroken()) {
    ASSIGN_OR_RETURN(std::vector<int64_t> oldest, OldestSeries(2));
    // After failed deployments the series in use need not be among the two highest.
    const std::string inUse = linkedSerie(LatestFolder());
    const std::string previous = linkedSerie(LatestOldFolder());
    for (int64_t number : oldest) {
      std::string name = serieName(number);
      if (name == inUse || name == previous) {
        logger.Log("keeping serie folder {} because {} points to it", SerieFolder(name),
                   p::BaseName(name == inUse ? LatestFolder() : LatestOldFolder()));
        continue;
      }
      candidates.push_back(std::move(name));
    }
  }
  ASSIGN_OR_RETURN(std::vector<std::string> temporaries, TemporarySeries());
  removeSeries(candidates, temporaries, progress, logger);
  return Ok();
}

Status RemoveAllSeries(const utils::Progression& progress, const Logger& logger) {
  RETURN_IF_ERROR(p::CreateDirectories(ProductFolder()));
  ASSIGN_OR_RETURN(std::vector<int64_t> all, AllSeries());
  std::sort(all.begin(), all.end());
  std::vector<std::string> candidates;
  for (int64_t number : all) candidates.push_back(serieName(number));
  ASSIGN_OR_RETURN(std::vector<std::string> temporaries, TemporarySeries());
  removeSeries(candidates, temporaries, progress, logger);
  return Ok();
}

std::string LatestSerieName() {
  std::string name = linkedSerie(LatestFolder());
  return serieNumber(name) ? name : "";
}

Result<std::vector<std::string>> RemainingSeriesFolders() {
  ASSIGN_OR_RETURN(std::vector<int64_t> numbers, AllSeries());
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> folders;
  for (int64_t number : numbers) folders.push_back(SerieFolder(serieName(number)));
  ASSIGN_OR_RETURN(std::vector<std::string> temporaries, TemporarySeries());
  folders.insert(folders.end(), temporaries.begin(), temporaries.end());
  return folders;
}

namespace {

std::string unfinishedDeploymentPath() {
  return p::JoinPath(ToolsFolder(), "unfinished-deployment.json");
}

}  // namespace

Status SaveUnfinishedDeployment(const UnfinishedDeployment& deployment, const Logger& logger) {
  const std::string path = unfinishedDeploymentPath();
  RETURN_IF_ERROR(RemoveForeignLinks(path, logger));
  const nlohmann::json json = {{"Serie", deployment.Serie},
                               {"Package", deployment.Package},
                               {"Digest", deployment.Digest}};
  return utils::Write(path, json.dump());
}

std::optional<std::string> ReadOwnFile(const std::string& path) {
  auto status = p::Lstat(path);
  if (!status || status->isSymlink) return std::nullopt;
  auto bytes = utils::Read(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<UnfinishedDeployment> LoadUnfinishedDeployment() {
  std::optional<std::string> content = ReadOwnFile(unfinishedDeploymentPath());
  if (!content) return std::nullopt;
  auto json = nlohmann::json::parse(*content, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto text = [&](const char* name) {
    auto found = json.find(name);
    return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  UnfinishedDeployment deployment{text("Serie"), text("Package"), text("Digest")};
  if (deployment.Serie.empty() || deployment.Package.empty() || deployment.Digest.empty()) {
    return std::nullopt;
  }
  return deployment;
}

Status ClearUnfinishedDeployment() { return utils::RemoveFile(unfinishedDeploymentPath()); }

Status checkContentIntegrity(const std::string& seriesFolder) {
  const std::string updater = p::JoinPath(p::JoinPath(seriesFolder, "stratock"), "tolvar-update.exe");
  if (!p::Stat(updater)) return localization::NewStratockError(localization::Localization::DownloadCannotContinue);
  return Ok();
}

Status EnsureLatestLink(const std::string& seriesFolder, const Logger& logger) {
  logger.Log("Ensuring latest link");
  // A relative target would be read from the link's own folder and lead nowhere.
  if (!p::IsAbsolutePath(seriesFolder)) {
    return Errorf("cannot point latest at {}: the series folder must be an absolute path",
                  seriesFolder);
  }
  const std::string latest = LatestFolder();
  const std::string old = LatestOldFolder();
  // An earlier replacement stopped between its rename and its new link left the repair task
  // registered: once this link exists nothing is left to repair, so the task goes too.
  const bool interrupted = IsLatestBroken();
  Status linked = p::CreateSymbolicLinkW(latest, seriesFolder);
  if (linked && interrupted) taskSchedulerSafeAction(removeScheduledTask, logger);
  if (!linked) {
    if (!utils::IsExistError(linked.error())) return linked;
    // Removing a link removes the link entry, never the series it points at.
    RETURN_IF_ERROR(utils::RemoveFolder(old));
    taskSchedulerSafeAction(ensureRepareScheduledTask, logger);
    // From here until the new link exists the suite has no `latest`: the repair task stays
    // registered if anything fails in between.
    RETURN_IF_ERROR(p::MoveFileExW(latest, old));
    p::CrashPoint("latest-renamed");
    RETURN_IF_ERROR(interruptLatestReplacement());
    RETURN_IF_ERROR(p::CreateSymbolicLinkW(latest, seriesFolder));
    taskSchedulerSafeAction(removeScheduledTask, logger);
  }
  return utils::RemoveFolder(old);
}

bool IsLatestBroken() {
  auto latest = p::Lstat(LatestFolder());
  if (latest || !utils::IsNotExistError(latest.error())) return false;
  return p::Lstat(LatestOldFolder()).has_value();
}

Result<std::string> getUnaccessibleModule(std::string_view seriesName) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, utils::Read(InstallConfigSeriePath(seriesName)));
  ASSIGN_OR_RETURN(model::InstallationConfig config,
                   model::LoadInstallationConfig(std::string_view(
                       reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  if (!config.Modules) return std::string();
  const std::string folder = p::CleanPath(SerieFolder(seriesName));
  for (const model::Module& module : *config.Modules) {
    // The package names the executables: none of them may lead this test outside the
    // series, by its text or through a link, where it would delete and restore a file of
    // someone else.
    auto path = model::GetModulePath(folder, module);
    if (!path || *path == folder || !utils::CheckNoLinkBelow(folder, *path)) continue;
    const std::string& executable = *path;
    auto exists = utils::Exists(executable);
    if (exists && !*exists) continue;
    const std::string backup = executable + ".backup";
    RETURN_IF_ERROR(utils::CopyFile(executable, backup));
    Status deleted = utils::RemoveFile(executable);
    if (!deleted) {
      (void)utils::RemoveFile(backup);
      if (utils::IsOSErrorCode(deleted.error(), p::kErrorAccessDenied)) return module.ExecutablePath;
      return deleted.error();
    }
    RETURN_IF_ERROR(utils::Move(backup, executable));
  }
  return std::string();
}

Status RemoveForeignLinks(const std::string& path, const Logger& logger) {
  const std::string product = ProductFolder();
  return utils::RemoveLinksBelow(isWithin(product, path) ? product : p::DirName(path), path,
                                 logger);
}

Status CleanSourceFolder(const CancellationToken& token, const std::string& folder,
                         std::string_view keep, const Logger& logger) {
  RETURN_IF_ERROR(RemoveForeignLinks(folder, logger));
  if (keep.empty()) {
    RETURN_IF_ERROR(utils::RemoveFolderRetryWithError(token, folder));
    return p::CreateDirectories(folder);
  }
  auto entries = p::ReadDirectory(folder);
  if (!entries) {
    if (utils::IsNotExistError(entries.error())) return p::CreateDirectories(folder);
    return entries.error();
  }
  for (const p::DirEntry& entry : *entries) {
    const std::string path = p::JoinPath(folder, entry.name);
    if (GetPackageName(entry.name) == keep || isScrambledCopyOf(entry.name, keep)) {
      // A link under the package's name would have the download written through it.
      if (!entry.isSymlink) continue;
      logger.Log("removing the link {}: a package file of the suite belongs there", path);
    }
    // A stray folder goes as a whole: a file removal would stop at "not empty".
    RETURN_IF_ERROR(entry.isDirectory ? utils::RemoveFolderRetryWithError(token, path)
                                      : utils::RemoveFileRetryWithError(token, path));
  }
  return Ok();
}

namespace {

// Moves one file of the package when it is in `from` and not yet in `to`. A link is no package
// file: it is removed, never carried along.
Status movePackageFile(const std::string& from, const std::string& to, const std::string& file,
                       const Logger& logger) {
  const std::string source = p::JoinPath(from, file);
  const std::string target = p::JoinPath(to, file);
  RETURN_IF_ERROR(RemoveForeignLinks(source, logger));
  RETURN_IF_ERROR(RemoveForeignLinks(target, logger));
  ASSIGN_OR_RETURN(bool inSource, utils::Exists(source));
  if (!inSource) return Ok();
  ASSIGN_OR_RETURN(bool inTarget, utils::Exists(target));
  if (inTarget) return Ok();
  return utils::Move(source, target);
}

}  // namespace

Status MovePackage(const std::string& from, const std::string& to, std::string_view name,
                   const Logger& logger) {
  RETURN_IF_ERROR(RemoveForeignLinks(from, logger));
  RETURN_IF_ERROR(RemoveForeignLinks(to, logger));
  RETURN_IF_ERROR(p::CreateDirectories(from));
  RETURN_IF_ERROR(p::CreateDirectories(to));
  RETURN_IF_ERROR(movePackageFile(from, to, getPackageFileName(name), logger));
  // The uncompressed form is only a cache of the compressed one: losing it costs time only.
  (void)movePackageFile(from, to, getUncompressedPackageFileName(name), logger);
  return Ok();
}

void SetRunningProcessesSource(RunningProcessesSource source) {
  std::lock_guard lock(seams().mutex);
  seams().processes = std::move(source);
}

void SetLatestLinkInterruption(std::function<Status()> hook) {
  std::lock_guard lock(seams().mutex);
  seams().latestInterruption = std::move(hook);
}

}  // namespace tolvar::deployment
