// The program entry: console set-up, the command line, and the dispatch of the one action
// the run performs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/configuration/configuration.h"
#include "common/model/model.h"
#include "common/utils/cancellation.h"
#include "common/utils/progress.h"
#include "installer/frame/frame.h"
#include "installer/options/options.h"
#include "platform/win_types.h"

namespace tolvar::installer {

using StepHandler = std::function<void(const std::string& text)>;

// Attaches to the console of the process `processId` (-1: the parent's); true on success.
bool AttachConsole(platform::DWORD processId);
// Binds standard output and input to the process's standard handles; false, with nothing
// changed, when either handle cannot be obtained.
bool AttachStd();

// The whole run for the argument list (program path first); returns the process exit code.
int Main(std::vector<std::string> args);

// The startup sequence after the console set-up; returns the process exit code.
int launchProgram(std::vector<std::string> args);

// Sends a workflow's outcome to the owner: a cancellation as result 3, the continue question
// as its text, any other error as the result text, otherwise result 1 (restart) or 0.
void SendOutcome(const frame::Outcome& outcome);

// The workflows of the three actions.
void callInstall(const CancellationToken& context, const utils::Progression& progress,
                 const StepHandler& step, const model::Locale& locale);
void callUninstall(const CancellationToken& context, const utils::Progression& progress,
                   const StepHandler& step, const configuration::Setup& setup);
void callChangeUpdaterConfig(const CancellationToken& context, const utils::Progression& progress,
                             const StepHandler& step, const configuration::Setup& setup);

}  // namespace tolvar::installer
