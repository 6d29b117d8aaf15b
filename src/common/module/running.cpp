/*
 * Finds programs that must be closed before work can go on, waits until they are gone, and applies
 * licence states to legacy modules. The two Detect functions each wrap a process search in a
 * probe, and detectRunningProcesses calls that probe in a loop, showing the user the names to
 * close through the shared error state. Named links the two sides by turning found processes into
 * readable names. TerminateModules is independent of the loop: it parses a string of states,
 * applies them to the legacy modules and stores the result.
 */
#include "common/module/running.h"

#include <algorithm>

#include "common/configuration/configuration.h"
#include "common/deployment/paths.h"
#include "common/localization/localization.h"
#include "common/module/known_software.h"
#include "common/utils/error_state.h"
#include "common/utils/files.h"
#include "base/clock.h"
#include "platform/files.h"

namespace tolvar::module {

namespace {

// Gives one part more than there are separators and keeps empty parts: "a;" yields "a" and "", and
// an empty text yields one empty part.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

const std::vector<model::Module>& ModulesOf(const model::InstallationConfig& config) {
  static const std::vector<model::Module> none;
  return config.Modules ? *config.Modules : none;
}

// On failure both lists stay empty, which makes the waiting loop stop at once and return the error
// instead of polling on.
RunningProbe Named(Result<std::vector<Process>> found, const model::Locale& locale,
                   const model::InstallationConfig& config) {
  if (!found) return RunningProbe{{}, {}, found.error()};
  RunningProbe probe;
  probe.names = prettifyRunningProcesses(*found, ModulesOf(config), locale);
  // Moved only after the names have been derived, because they are read from this list.
  probe.processes = std::move(*found);
  return probe;
}

}  // namespace

Result<std::vector<Process>> getAllRunningProductProcesses(const Logger& /*logger*/) {
  ASSIGN_OR_RETURN(auto processes, GetAllRunningProcesses(true));
  // So short a list is treated as a failed enumeration; passing it on could look as if no program
  // had to be closed.
  if (processes.size() < kMinimumRunningProcesses) {
    return Errorf("only {} seem to be running", processes.size());
  }
  // The series folders "S1", "S2", ... all start with this text. Programs' paths come with
  // links resolved, so the product folder is compared in that form too.
  const std::string seriesPrefix =
      platform::JoinPath(utils::ResolvedPath(deployment::ProductFolder()), "S");
  std::vector<Process> result;
  for (auto& process : processes) {
    if (!process.Path.starts_with(seriesPrefix)) continue;
    if (process.Name == kUpdaterProgramName) continue;
    result.push_back(std::move(process));
  }
  return result;
}

Result<std::vector<Process>> getAllRunningLegacyProcesses(
    const std::vector<legacy::LegacyModule>& legacyModules, const Logger& /*logger*/) {
  ASSIGN_OR_RETURN(auto processes, GetAllRunningProcesses(true));
  // Compared in the resolved form in which programs' paths come.
  std::vector<std::string> folders;
  // folders[i] belongs to legacyModules[i], so both must keep the same order. Resolving here does
  // it once per module instead of once per process.
  for (const auto& module : legacyModules) folders.push_back(utils::ResolvedPath(module.InstallDir));
  std::vector<Process> result;
  for (auto& process : processes) {
    const std::string fileName = platform::BaseName(process.Path);
    for (size_t i = 0; i < legacyModules.size(); ++i) {
      const auto& module = legacyModules[i];
      if (!process.Path.starts_with(folders[i])) continue;
      auto exeName = module.ExeName();
      // Folder and executable name must both match, and a module without an executable name
      // matches nothing. The break keeps a process from being listed twice when two modules fit
      // it.
      if (exeName && *exeName == fileName) {
        result.push_back(process);
        break;
      }
    }
  }
  return result;
}

// Tries the configured modules first, then the built-in table, then falls back to the raw
// executable name. A module that matches but has no name for the locale does not end the search,
// so "ledger.exe" can still get its name from the table.
std::string prettifyProcessName(const Process& process, const std::vector<model::Module>& modules,
                                const model::Locale& locale) {
  for (const auto& module : modules) {
    const std::string program = platform::BaseName(model::NativePackagePath(module.ExecutablePath));
    if (program != process.Name) continue;
    std::string name = model::GetModuleName(module, locale);
    if (!name.empty()) return name;
  }
  for (const auto& known : KnownSoftwares()) {
    if (known.Name != process.Name) continue;
    std::string name = model::WordText(known.DisplayName, locale);
    return name.empty() ? process.Name : name;
  }
  return process.Name;
}

std::vector<std::string> prettifyRunningProcesses(const std::vector<Process>& processes,
                                                  const std::vector<model::Module>& modules,
                                                  const model::Locale& locale) {
  std::vector<std::string> names;
  for (const auto& process : processes) {
    std::string name = prettifyProcessName(process, modules, locale);
    // Several processes of one program give a single name, in order of first appearance. The first
    // process always adds an entry, so the names are empty only when there are no processes; the
    // waiting loop relies on that.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

Status detectRunningProcesses(const CancellationToken& cancel, const RunningProbeFn& probe,
                              const Logger& logger) {
  std::string lastLogged;
  for (;;) {
    RunningProbe found = probe();
    bool somethingNew = false;
    for (const auto& process : found.processes) {
      // Compares with the paths logged last, so an unchanged list is not logged again on each
      // round. A program that closes causes no new entry; one whose path is not in that text
      // causes the full list to be logged.
      somethingNew = somethingNew || lastLogged.find(process.Path) == std::string::npos;
    }
    if (somethingNew) {
      lastLogged.clear();
      for (size_t i = 0; i < found.processes.size(); ++i) {
        if (i > 0) lastLogged += '\n';
        lastLogged += found.processes[i].Path;
      }
      logger.Log("detected running processes:\n{}", lastLogged);
    }
    // Reached when nothing is left to close and also when the probe failed; the status tells the
    // two apart. The empty message replaces the request shown in earlier rounds.
    if (found.names.empty()) {
      utils::SendErrorState("");
      return found.status;
    }
    std::vector<localization::Arg> args(found.names.begin(), found.names.end());
    utils::SendErrorState(
        localization::MakeStratockError(localization::Localization::ProgramsToClose,
                                        std::move(args))
            .message());
    // Checked after the probe, so a cancelled wait still succeeds if the programs are already
    // gone. A cancellation during the pause is noticed after the next probe.
    if (cancel.IsCancelled()) {
      return Error("detection of running processes has been cancelled");
    }
    SleepForMs(kRunningProbePauseMs);
  }
}

Status DetectRunningModules(const CancellationToken& cancel, const model::Locale& locale,
                            const model::InstallationConfig& config, const Logger& logger) {
  // The probe captures by reference, which holds because the loop runs it only before this call
  // returns.
  return detectRunningProcesses(
      cancel, [&] { return Named(getAllRunningProductProcesses(logger), locale, config); },
      logger);
}

Status DetectRunningLegacyModules(const CancellationToken& cancel,
                                  const std::vector<legacy::LegacyModule>& legacyModules,
                                  const model::Locale& locale,
                                  const model::InstallationConfig& config, const Logger& logger) {
  return detectRunningProcesses(
      cancel,
      [&] { return Named(getAllRunningLegacyProcesses(legacyModules, logger), locale, config); },
      logger);
}

Result<std::map<std::string, legacy::LicenseState>> extractModulesToTerminate(
    std::string_view terminationString) {
  std::map<std::string, legacy::LicenseState> states;
  for (const auto& item : Split(terminationString, ';')) {
    auto parts = Split(item, ':');
    // An empty string or a trailing ';' produces an empty item with just one part and is refused,
    // as is an item with a second ':'.
    if (parts.size() != 2) {
      return Error(
          "termination string must have the form 'moduleID1:state1;moduleID2:state2;...'");
    }
    // If an identifier occurs twice, the later state wins.
    states[parts[0]] = legacy::ParseLicenseState(parts[1]);
  }
  return states;
}

Result<std::vector<legacy::LegacyModule>> TerminateModules(
    const utils::Progression& progress, const std::string& terminationString,
    const std::vector<legacy::LegacyModule>& legacyModules, const Logger& logger) {
  // Parsed in full before anything is changed, so a malformed string leaves the legacy modules as
  // they were.
  ASSIGN_OR_RETURN(auto states, extractModulesToTerminate(terminationString));
  auto updated = legacy::ChangeLegacyLicensesState(legacyModules, states);
  if (progress) progress(0.3f);
  // The caller's list stays unchanged; the updated one is returned only if storing it succeeded.
  RETURN_IF_ERROR(legacy::UpdateLegacyModules(configuration::kProductKey, updated, logger));
  if (progress) progress(1.0f);
  return updated;
}

}  // namespace tolvar::module
