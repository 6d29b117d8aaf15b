// tolvar-machine status: the installed suite at a glance, read where the engine keeps it.
#include "status.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/configuration/configuration.h"
#include "common/deployment/paths.h"
#include "common/environment/environment.h"
#include "common/shortcuts/shell_link.h"
#include "platform/files.h"
#include "platform/services.h"
#include "platform/tasks.h"

namespace tolvar::machine_tool {

namespace {

namespace p = tolvar::platform;

// Gives a phrase for display and never fails: an unreachable manager or a failed query becomes
// "unknown" with the reason, and a service that cannot be opened is shown as not installed.
std::string serviceState(const std::string& name) {
  auto manager = p::OpenSCManagerW();
  if (!manager) return fmt::format("unknown ({})", manager.error().message());
  auto service = p::OpenServiceW(*manager, name);
  if (!service) return "not installed";
  // The answer is kept in a local so that the service handle can be closed before success or
  // failure is looked at.
  auto status = p::QueryServiceStatus(*service);
  (void)p::CloseServiceHandle(*service);
  if (!status) return fmt::format("unknown ({})", status.error().message());
  // The process identifier is shown only for the running state. States not named here fall under
  // "stopped".
  switch (status->currentState) {
    case p::kServiceRunning:
      return fmt::format("running (pid {})", status->processId);
    case p::kServiceStartPending:
      return "starting";
    case p::kServiceStopPending:
      return "stopping";
    default:
      return "stopped";
  }
}

// Files below `folder`, depth first, as paths relative to it.
void listFiles(const std::string& folder, const std::string& prefix,
               std::vector<std::string>& out) {
  auto entries = p::ReadDirectory(folder);
  if (!entries) return;
  for (const p::DirEntry& entry : *entries) {
    const std::string path = p::JoinPath(folder, entry.name);
    // Top-level entries take their bare name, so the results have no leading separator. Joined to
    // the starting folder again, as showShortcuts() does, they give the full path.
    const std::string relative = prefix.empty() ? entry.name : p::JoinPath(prefix, entry.name);
    if (entry.isDirectory) {
      listFiles(path, relative, out);
    } else {
      out.push_back(relative);
    }
  }
}

void showShortcuts(const std::string& title, const std::string& folder,
                   const std::string& latest) {
  std::vector<std::string> files;
  listFiles(folder, "", files);
  // Sorted so that the output does not depend on the order in which the directory returns its
  // entries.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    if (!file.ends_with(".lnk")) continue;
    auto link = shortcuts::resolveShortcutUnsafe(p::JoinPath(folder, file));
    // Links that cannot be resolved are passed over silently, like those whose target text does
    // not begin with `latest`.
    if (!link || !link->Target.starts_with(latest)) continue;
    // The longest title, "start menu", has 10 characters; a width of 11 leaves one blank after it.
    fmt::print("  {:<11}{} -> {}\n", title, file, link->Target);
  }
}

}  // namespace

int Status() {
  // Must come before the folder functions below are called, so that they answer for the
  // installation folder recorded in the installed setup.
  deployment::SetCustomInstallationFolder(configuration::GetInstalledSetup().InstallationFolder);
  const std::string product = deployment::ProductFolder();
  fmt::print("Product folder:   {}\n", product);
  auto entries = p::ReadDirectory(product);
  // An unreadable product folder is reported as not installed and the remaining sections are
  // skipped. The exit code is still 0, since this is a valid answer.
  if (!entries) {
    fmt::print("  (not installed)\n");
    return 0;
  }
  std::vector<std::string> series;
  for (const p::DirEntry& entry : *entries) {
    // Takes directories named with a capital S and at least one more character, which leaves out
    // `latest` and the lower-case stratock folder.
    if (entry.isDirectory && entry.name.size() > 1 && entry.name[0] == 'S') {
      series.push_back(entry.name);
    }
  }
  // Shorter names first, then by text, which puts numbers in numeric order when they have no
  // leading zeros: S9, S10, S100. Comparing text alone would give S10, S100, S9.
  std::sort(series.begin(), series.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  fmt::print("Series:           {}\n", fmt::join(series, " "));
  auto latest = p::ReadLink(deployment::LatestFolder());
  fmt::print("latest ->         {}\n", latest ? *latest : "(none)");
  fmt::print("Updater service:  TolvarUpdaterService, {}\n", serviceState("TolvarUpdaterService"));

  fmt::print("Scheduled tasks:\n");
  // `tasks` stays in scope in the else branch, which prints its error.
  if (auto tasks = p::TaskService::Connect()) {
    std::vector<std::string> files;
    listFiles(tasks->TasksFolder(), "", files);
    for (const std::string& file : files) fmt::print("  \\{}\n", file);
    if (files.empty()) fmt::print("  (none)\n");
  } else {
    fmt::print("  (unavailable: {})\n", tasks.error().message());
  }

  fmt::print("Shortcuts into latest:\n");
  const std::string latestFolder = deployment::LatestFolder();
  showShortcuts("desktop", environment::CommonDesktopFolder(), latestFolder);
  showShortcuts("start menu", environment::CommonStartMenuFolder(), latestFolder);
  return 0;
}

}  // namespace tolvar::machine_tool
