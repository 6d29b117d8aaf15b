// The uninstall sequence and its script mode: the steps that take the suite off the machine
// (updater service, scripts, registry environment, shortcuts and stubs, folders, the
// installer's own files). Fonts and prerequisites stay.
#pragma once

#include "base/result.h"
#include "common/utils/cancellation.h"
#include "common/utils/progress.h"
#include "installer/frame/frame.h"
#include "installer/uninstall/uninstall.h"

namespace tolvar::uninstall {

// The full sequence; the result of its last step is the result of the run.
Status uninstall(const CancellationToken& context, utils::Progression progress,
                 const frame::StepFn& step, Function& record);
// The script mode: environment, shortcuts and scripts only; every file stays.
Status executeScript(const CancellationToken& context, utils::Progression progress,
                     const frame::StepFn& step, Function& record);

// ---- steps ----

// The stored updater configuration and the legacy installations.
Status gatherMachineInformation(const CancellationToken& context, utils::Progression progress,
                                const frame::StepFn& step, Function& record);
// install.json and manifest.json of the installed package (or of the script path), completed.
Status loadLatestMetadata(const CancellationToken& context, utils::Progression progress,
                          const frame::StepFn& step, Function& record);
// Waits until no program of the suite runs.
Status detectRunningModules(const CancellationToken& context, utils::Progression progress,
                            const frame::StepFn& step, Function& record);
// Uninstalls the updater service; a failure is only logged.
Status stopUpdater(const CancellationToken& context, utils::Progression progress,
                   const frame::StepFn& step, Function& record);
Status unsetModulesEnvironment(const CancellationToken& context, utils::Progression progress,
                               const frame::StepFn& step, Function& record);
// Suite shortcuts of the common desktop and start menu, then the legacy stubs.
Status removeShortcuts(const CancellationToken& context, utils::Progression progress,
                       const frame::StepFn& step, Function& record);
// The `latest` link, the package sources and every series.
Status removeFolders(const CancellationToken& context, utils::Progression progress,
                     const frame::StepFn& step, Function& record);
// The files (not the sub-folders) of the installer's own folder; files in use stay.
Status removeStratockFiles(const CancellationToken& context, utils::Progression progress,
                           const frame::StepFn& step, Function& record);

}  // namespace tolvar::uninstall
