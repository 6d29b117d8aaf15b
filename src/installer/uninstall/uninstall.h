// The uninstall action's frame: its log, its entry and the guarded runner that chooses
// between the uninstall sequence and its script mode.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/configuration/configuration.h"
#include "common/legacy/legacy.h"
#include "common/model/model.h"
#include "common/utils/cancellation.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"
#include "installer/frame/frame.h"
#include "installer/options/options.h"

namespace tolvar::uninstall {

struct Function {
  model::Locale Locale;
  model::InstallationConfig Configuration;
  model::Manifest Manifest;
  std::shared_ptr<configuration::UpdaterConfig> updaterConfig;  // null until loaded
  options::Options Opts;
  std::vector<legacy::LegacyModule> InstalledLegacyModules;
  Logger logger;  // the action's logger
  // The folder of the package whose description was read, where its scripts are: `latest`,
  // or the highest series when an earlier run was cut after `latest` went; empty: `latest`.
  std::string PackageFolder;
  // What the sequence could not remove (a series in use, ...), one description each: the
  // uninstall goes to its end and then fails with them.
  std::vector<std::string> Left;
  // The updater service was uninstalled by this run: an end before anything of the suite is
  // removed gives it back.
  bool UpdaterTakenDown = false;
};

using Workflow = std::function<Status(const CancellationToken&, utils::Progression,
                                      const frame::StepFn&, Function&)>;

struct Workflows {
  Workflow uninstall;      // the uninstall sequence
  Workflow executeScript;  // --script
};

// The workflows this build runs (tests may replace them).
Workflows& ActionWorkflows();

Logger Initialize(const options::Options& options);
std::string getLogFilePath(std::string_view dateTime);

// The action's entry; never asks for a restart.
frame::Outcome Uninstall(const CancellationToken& context, utils::Progression progress,
                         frame::StepFn step, const configuration::Setup& setup);

Status uninstallWithRecover(const CancellationToken& context, utils::Progression progress,
                            const frame::StepFn& step, Function& record);

}  // namespace tolvar::uninstall
