#include "installer/program.h"

#include <cstdio>
#include <iostream>

#include "platform/system.h"

namespace tolvar::installer {

bool AttachConsole(platform::DWORD processId) { return platform::AttachConsole(processId); }

bool AttachStd() {
  auto output = platform::GetStdHandle(-11);
  auto input = platform::GetStdHandle(-10);
  if (!output || !input) return false;
  // Here the handles are the process's own standard descriptors, which the C streams
  // already use; a handle of -1 leaves its stream unset. Nothing needs rebinding.
  return true;
}

int Main(std::vector<std::string> args) {
  platform::OutputDebugStringW(AttachConsole(static_cast<platform::DWORD>(-1)) ? "Console attached"
                                                                              : ":( nope");
  platform::OutputDebugStringW(AttachStd() ? "Std (in/out) attached" : ":( nope");
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return launchProgram(std::move(args));
}

int launchProgram(std::vector<std::string> args) {
  options::ParseOutcome parsed = options::ParseArgs(args, std::cout, std::cerr);
  if (const auto* exit = std::get_if<options::Exit>(&parsed)) return exit->code;
  const options::Options& opts = std::get<options::Options>(parsed);

  // What the action's frame settles before the workflow runs: the locale for an install,
  // the installed setup for the other actions.
  model::Locale locale = opts.Locale;
  configuration::Setup setup;

  // The run's context: nothing cancels it; the owner ends a run by ending the process.
  const CancellationToken context;
  utils::Progression progress = [](float) {};
  StepHandler step = [](const std::string&) {};

  switch (opts.Action) {
    case options::Action::Install:
      callInstall(context, progress, step, locale);
      break;
    case options::Action::Uninstall:
      callUninstall(context, progress, step, setup);
      break;
    case options::Action::UpdateConfig:
      callChangeUpdaterConfig(context, progress, step, setup);
      break;
  }
  return 0;
}

void callInstall(const CancellationToken&, const utils::Progression&, const StepHandler&,
                 const model::Locale&) {}

void callUninstall(const CancellationToken&, const utils::Progression&, const StepHandler&,
                   const configuration::Setup&) {}

void callChangeUpdaterConfig(const CancellationToken&, const utils::Progression&,
                             const StepHandler&, const configuration::Setup&) {}

}  // namespace tolvar::installer
