// Programs that must be closed before the engine may go on: the installed suite's (before an
// uninstall) and the legacy installations' (before an install touches them). The wait shows
// the user, through the owner's error state, which programs are still open, and probes again
// every 3 seconds. Also the termination string, with which a later run records what the user
// decided for each legacy module.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/legacy/legacy.h"
#include "common/model/model.h"
#include "common/utils/cancellation.h"
#include "common/utils/logger.h"
#include "common/utils/processes.h"
#include "common/utils/progress.h"

namespace tolvar::module {

// The pause between two probes of the waiting loop.
inline constexpr long long kRunningProbePauseMs = 3000;
// The updater service's program, which never blocks the suite's uninstall.
inline constexpr std::string_view kUpdaterProgramName = "tolvar-update.exe";
// Fewer processes than this means the listing did not see the machine.
inline constexpr size_t kMinimumRunningProcesses = 6;

// What one probe found: the display names to show, the processes behind them, and an error.
struct RunningProbe {
  std::vector<std::string> names;
  std::vector<Process> processes;
  Status status;
};
using RunningProbeFn = std::function<RunningProbe()>;

// Waits until no program of the installed suite runs.
Status DetectRunningModules(const CancellationToken& cancel, const model::Locale& locale,
                            const model::InstallationConfig& config, const Logger& logger);
// Waits until no program of the given legacy installations runs.
Status DetectRunningLegacyModules(const CancellationToken& cancel,
                                  const std::vector<legacy::LegacyModule>& legacyModules,
                                  const model::Locale& locale,
                                  const model::InstallationConfig& config, const Logger& logger);
// The waiting loop of both: probes until nothing is found, the probe fails or `cancel` is
// triggered.
Status detectRunningProcesses(const CancellationToken& cancel, const RunningProbeFn& probe,
                              const Logger& logger);

// The processes running from a series folder of the product, the updater excepted.
Result<std::vector<Process>> getAllRunningProductProcesses(const Logger& logger);
// The processes running a legacy module's main executable from its installation folder.
Result<std::vector<Process>> getAllRunningLegacyProcesses(
    const std::vector<legacy::LegacyModule>& legacyModules, const Logger& logger);

// Display names in the processes' order, each once.
std::vector<std::string> prettifyRunningProcesses(const std::vector<Process>& processes,
                                                  const std::vector<model::Module>& modules,
                                                  const model::Locale& locale);
// The module's display name, else the suite table's, else the executable's file name.
std::string prettifyProcessName(const Process& process, const std::vector<model::Module>& modules,
                                const model::Locale& locale);

// Stores the states that the termination string gives to the legacy modules' records and
// returns the updated list.
Result<std::vector<legacy::LegacyModule>> TerminateModules(
    const utils::Progression& progress, const std::string& terminationString,
    const std::vector<legacy::LegacyModule>& legacyModules, const Logger& logger);
// "moduleID1:state1;moduleID2:state2;..." as a map of module identifier to state.
Result<std::map<std::string, legacy::LicenseState>> extractModulesToTerminate(
    std::string_view terminationString);

}  // namespace tolvar::module
