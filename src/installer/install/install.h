// The install action's frame: its log, its entry, the guarded runner that chooses between the
// install sequence and the terminate and script modes, and the closing updater step.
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
#include "platform/files.h"

namespace tolvar::install {

struct Function {
  model::Locale Locale;
  options::Options Opts;
  bool Restart = false;
  std::string latestFullPackageFilePath;
  model::InstallationConfig configuration;
  std::shared_ptr<configuration::UpdaterConfig> updaterConfig;  // null until loaded
  bool machineIsServer = false;
  std::vector<legacy::LegacyModule> installedLegacyModules;
  Logger logger;
  model::Manifest manifest;
  model::MachineInfo machine;
  std::string serie;
  // The digest of the package file as the server described it ("<algorithm>:<hex>"); empty
  // for a package file named on the command line, whose digest is computed when needed.
  std::string packageDigest;
  // The installation lock once taken: held until the closing updater step has ended, so that
  // another engine waiting for it never meets an updater that this run is still bringing back.
  std::shared_ptr<platform::FileLock> installationLock;
};

using Workflow = std::function<Status(const CancellationToken&, utils::Progression,
                                      const frame::StepFn&, Function&)>;

// The three workflows of the action, chosen by the options.
struct Workflows {
  Workflow install;    // the install sequence
  Workflow terminate;  // --terminate
  Workflow script;     // --script
};

// The workflows this build runs (tests may replace them).
Workflows& ActionWorkflows();

// Stores the options, creates the log file path and logger, and applies the installation
// folder option as the product folder.
Logger Initialize(const options::Options& options);
std::string getLogFilePath(std::string_view dateTime);

frame::Outcome Install(const CancellationToken& context, utils::Progression progress,
                       frame::StepFn step, const model::Locale& locale);

// The guarded runner: the chosen workflow on 0-0.98, then the closing updater step on
// 0.98-1, then the closing line.
Status installWithRecover(const CancellationToken& context, utils::Progression progress,
                          const frame::StepFn& step, Function& record);

// Closing steps: (re)install and start the updater service, or only start it. Failures are
// logged, never returned.
void installUpdater(const CancellationToken& context, utils::Progression progress,
                    const Function& record);
void startUpdater(const CancellationToken& context, utils::Progression progress,
                  const Function& record);

}  // namespace tolvar::install
