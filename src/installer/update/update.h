// The updater-configuration change: one value of the stored updater configuration is
// changed by name and the updater service restarted to take it into account.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/configuration/configuration.h"
#include "common/model/model.h"
#include "common/utils/cancellation.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"
#include "installer/frame/frame.h"
#include "installer/options/options.h"

namespace tolvar::update {

struct Function {
  model::Locale Locale;
  options::Options Opts;
  std::shared_ptr<configuration::UpdaterConfig> updaterConfig;  // null until loaded
};

// Stores the options for the entry, creates the action's log file path and logger.
Logger Initialize(const options::Options& options);
std::string getLogFilePath(std::string_view dateTime);

// The action's entry: runs the change inside the frame and returns the outcome (never a
// restart request).
frame::Outcome ChangeUpdaterConfig(const CancellationToken& context, utils::Progression progress,
                                   frame::StepFn step, const configuration::Setup& setup);

// The workflow itself.
Status changeUpdaterConfig(const CancellationToken& context, utils::Progression progress,
                           frame::StepFn step, Function& record);

// Applies "[ConfigName]:[Value]" to `config`.
Status updateConfigDynamically(std::string_view text, configuration::UpdaterConfig& config);

// Restarts the updater service with the updater program of the latest series.
Status restartUpdater(const CancellationToken& context, utils::Progression progress,
                      const Function& record);

}  // namespace tolvar::update
