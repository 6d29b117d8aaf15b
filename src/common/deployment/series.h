// Series folders ("S1", "S2", ...) under the product folder, the temporary series made while
// a package is extracted, the `latest` link that names the series in use, the removal of
// old series, and the source folders that keep package files between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/deployment/paths.h"
#include "common/utils/cancellation.h"
#include "common/utils/logger.h"
#include "common/utils/processes.h"
#include "common/utils/progress.h"

namespace tolvar::deployment {

// Numbers of every series folder ("S" and decimal digits only; files count too), unsorted.
// A missing product folder gives an empty list.
Result<std::vector<int64_t>> AllSeries();
// The `n` highest series numbers, ascending (all of them when there are at most `n`).
Result<std::vector<int64_t>> LatestSeries(size_t n);
// Every series number except the `n` highest, ascending.
Result<std::vector<int64_t>> OldestSeries(size_t n);
// The folder of the highest series; the file system's not-found error when there is none.
Result<std::string> ComputeLatestSerieFolder();
// The name of the next series ("S1" when there is none). Creates the product folder (with
// its parents) when missing, not the series folder.
Result<std::string> NewSerie();
// A fresh path "<product folder>/S-<32 lower-case hex digits>" (random UUID); the folder is
// not created.
Result<std::string> GenerateTemporarySeriePath();
// The paths of the temporary series ("S-<32 hex>" and "temp-<32 hex>"); a missing product
// folder gives an empty list.
Result<std::vector<std::string>> TemporarySeries();

// Removes every temporary series and every numbered series except the two highest and the
// ones `latest` and "latest.old" point to; when the `latest` link is broken (see
// IsLatestBroken) only the temporary series. A series from which a program still runs is
// kept; a link in place of a series is removed as a link. Fails only when the listings fail.
Status RemoveOldestSeries(const utils::Progression& progress, const Logger& logger);
// Removes every temporary and every numbered series (uninstall).
Status RemoveAllSeries(const utils::Progression& progress, const Logger& logger);

// The name of the series `latest` points to ("S2"); empty when `latest` is missing or leads
// elsewhere than to a series of the product folder.
std::string LatestSerieName();
// The series folders that exist, numbered ones (ascending) and temporary ones: what a
// removal of every series has left.
Result<std::vector<std::string>> RemainingSeriesFolders();

// A deployment whose run has not finished: the series it applied a package into, and which
// package (name and digest). A retry of that package takes the series again, as long as
// `latest` points to it, instead of applying the package into one more series. Kept in the
// product-level "stratock" folder from the moment the series is applied until its run ends
// well.
struct UnfinishedDeployment {
  std::string Serie;    // "S2"
  std::string Package;  // the package's name (GetPackageName)
  std::string Digest;   // "<algorithm>:<lower-case hex>" of the package file
  bool operator==(const UnfinishedDeployment&) const = default;
};
Status SaveUnfinishedDeployment(const UnfinishedDeployment& deployment, const Logger& logger);
// None when there is none or it cannot be read.
std::optional<UnfinishedDeployment> LoadUnfinishedDeployment();
Status ClearUnfinishedDeployment();

// Succeeds when "<seriesFolder>/stratock/tolvar-update.exe" exists; otherwise the
// user-facing error DownloadCannotContinue.
Status checkContentIntegrity(const std::string& seriesFolder);

// Makes `latest` a directory link to the absolute series folder (a relative one is refused),
// replacing the previous link through "latest.old" while the repair task guards the moment
// without any link.
Status EnsureLatestLink(const std::string& seriesFolder, const Logger& logger);
// True when `latest` is missing and "latest.old" exists: a replacement was interrupted.
bool IsLatestBroken();

// Whether a module executable of the series is locked (a running program's file cannot be
// deleted): the module's ExecutablePath when one is, empty text when none is.
Result<std::string> getUnaccessibleModule(std::string_view seriesName);

// Where the suite keeps its own folders and files, a symbolic link is removed as a link
// (logged), never entered nor written through: every element of `path` below the product
// folder is looked at, or `path` alone when it lies elsewhere.
Status RemoveForeignLinks(const std::string& path, const Logger& logger);

// The content of a small file of the suite's own; none when it is missing, cannot be read, or
// a link stands in its place (never read through).
std::optional<std::string> ReadOwnFile(const std::string& path);

// With an empty `keep`: removes the folder (with retries) and creates it again. Otherwise
// deletes (with retries) every entry whose package name is not `keep`, and a link even under
// that name; a missing folder is created. Links on the way to the folder go first
// (RemoveForeignLinks).
Status CleanSourceFolder(const CancellationToken& token, const std::string& folder,
                         std::string_view keep, const Logger& logger);
// Creates both folders, then moves the compressed file of package `name` from `from` to
// `to` when it is in the first and not in the second (errors returned), then the
// uncompressed file the same way (errors ignored). A file already at the destination is
// left as it is, and so is the source. Links on the way and in place of the files are
// removed (RemoveForeignLinks), never moved.
Status MovePackage(const std::string& from, const std::string& to, std::string_view name,
                   const Logger& logger);

// Where the removal of series learns which programs run. The default asks the machine for
// every process with its image path; tests install a stand-in list (an empty function
// restores the default).
using RunningProcessesSource = std::function<Result<std::vector<Process>>()>;
void SetRunningProcessesSource(RunningProcessesSource source);

// Tests only: called by EnsureLatestLink once the old link has been moved to "latest.old"
// and before the new one is made; an error from it ends the replacement there, as a failure
// to create the new link would (an empty function removes the hook).
void SetLatestLinkInterruption(std::function<Status()> hook);

}  // namespace tolvar::deployment
