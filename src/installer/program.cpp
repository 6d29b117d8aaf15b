#include "installer/program.h"

#include <cstdio>
#include <iostream>

#include "base/format.h"
#include "common/deployment/paths.h"
#include "common/localization/localization.h"
#include "common/network/api.h"
#include "common/network/http_client.h"
#include "common/utils/error_state.h"
#include "common/utils/files.h"
#include "common/utils/text.h"
#include "installer/install/install.h"
#include "installer/interop/interop.h"
#include "installer/scripts/scripts.h"
#include "installer/uninstall/uninstall.h"
#include "installer/update/update.h"
#include "platform/machine.h"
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
  if (!args.empty()) utils::SetProgramArgument(args.front());
  platform::OutputDebugStringW(AttachConsole(static_cast<platform::DWORD>(-1)) ? "Console attached"
                                                                              : ":( nope");
  platform::OutputDebugStringW(AttachStd() ? "Std (in/out) attached" : ":( nope");
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return launchProgram(std::move(args));
}

void SendOutcome(const frame::Outcome& outcome) {
  if (outcome.error) {
    const Error& error = *outcome.error;
    if (error.Is(ErrorKind::TaskCancelled)) {
      interop::SendInstallationResult(3, std::nullopt);
    } else if (localization::IsStratockErrorCode(error,
                                                 localization::Localization::ContinueQuestion)) {
      interop::SendInstallationQuestionContinue(error.message());
    } else {
      interop::SendInstallationResult(2, error);
    }
    return;
  }
  interop::SendInstallationResult(outcome.restart ? 1 : 0, std::nullopt);
}

namespace {

const frame::ActionProfile& ProfileOf(options::Action action) {
  switch (action) {
    case options::Action::Uninstall:
      return frame::kUninstallProfile;
    case options::Action::UpdateConfig:
      return frame::kUpdateProfile;
    case options::Action::Install:
      break;
  }
  return frame::kInstallProfile;
}

// Started without any argument from its own place in the product folder, the program is
// the suite's copy of itself being launched by mistake: it leaves at once.
bool IsSelfLaunchFromProductFolder(const std::vector<std::string>& args) {
  if (args.size() > 1) return false;
  Result<std::string> path = utils::GetCurrentProcessPath();
  if (!path) return false;
  return path->starts_with(deployment::ProductFolder()) &&
         path->find("stratock") != std::string::npos;
}

// The custom script of the script mode must exist and be one the engine applies.
bool CheckCustomScript(const std::string& script, const Logger& logger) {
  Result<bool> exists = utils::Exists(script);
  if (!exists.has_value()) {
    logger.Log("Error checking if custom script at path {} exists: {}", script, exists.error());
    return false;
  }
  if (!*exists) {
    logger.Log("Custom script at path {} does not exist", script);
    return false;
  }
  if (Status supported = scripts::CheckIsSupported(script); !supported) {
    logger.Log("{}", supported.error());
    return false;
  }
  return true;
}

}  // namespace

int launchProgram(std::vector<std::string> args) {
  options::ParseOutcome parsed = options::ParseArgs(args, std::cout, std::cerr);
  if (const auto* exit = std::get_if<options::Exit>(&parsed)) return exit->code;
  options::Options opts = std::get<options::Options>(std::move(parsed));

  // A base URL that cannot reach a server would have every request of the run retried for
  // ever: it is a command-line error.
  if (!opts.ServerUrl.empty()) {
    if (Status valid = network::CheckHttpUrl(opts.ServerUrl); !valid) {
      std::cerr << fmt::format("invalid value {} for --url: {}\n", Quote(opts.ServerUrl),
                               valid.error())
                << options::Usage(args.empty() ? std::string() : args.front());
      std::cerr.flush();
      return 1;
    }
  }

  // The installation folder is a folder of this machine: "C:\\X" is read as drive C: reads it,
  // and anything else (a relative path, another drive, a place outside the machine) is a
  // command-line error, before anything is written.
  if (opts.Action == options::Action::Install && !opts.InstallationFolder.empty()) {
    auto folder = platform::MachinePath(opts.InstallationFolder);
    Status inside = folder ? platform::CheckInsideMachine(*folder) : Status(folder.error());
    if (!inside) {
      std::cerr << fmt::format("invalid value {} for --install-folder: {}\n",
                               Quote(opts.InstallationFolder), inside.error())
                << options::Usage(args.empty() ? std::string() : args.front());
      std::cerr.flush();
      return 1;
    }
    opts.InstallationFolder = std::move(*folder);
  }

  if (IsSelfLaunchFromProductFolder(args)) return 0;
  if (!opts.ServerUrl.empty()) network::SetServerBaseUrl(opts.ServerUrl);

  Logger logger;
  model::Locale locale;
  configuration::Setup setup;
  switch (opts.Action) {
    case options::Action::Install:
      logger = install::Initialize(opts);
      if (opts.Locale.empty() || !opts.TerminateModules.empty() || opts.Silence) {
        locale = configuration::GetInstalledSetup().Locale;
      } else {
        locale = model::ParseLocale(opts.Locale);
      }
      if (!opts.Script.empty() && !CheckCustomScript(opts.Script, logger)) return 0;
      break;
    case options::Action::Uninstall:
      logger = uninstall::Initialize(opts);
      setup = configuration::GetInstalledSetup();
      locale = setup.Locale;
      break;
    case options::Action::UpdateConfig:
      logger = update::Initialize(opts);
      setup = configuration::GetInstalledSetup();
      locale = setup.Locale;
      break;
  }

  logger.Log("tolvar-setup started with args: {}", FormatList(args));
  localization::InitializeLocalizedTexts(locale);

  std::optional<Error> watchFailure;
  if (Status channel = interop::Initialize(logger, opts.OwnerMsgID, opts.OwnerPID, opts.OwnerName,
                                           &watchFailure);
      !channel) {
    logger.Log("Error initializing interop: {}", channel.error());
    return 0;
  }
  utils::Progression progress = interop::ProgressHandler();
  StepHandler step = interop::StepHandler();
  // A background task that the system cannot start ends the run as a failed run: the owner
  // gets the failure as for any workflow error.
  Status background = watchFailure ? Status(*watchFailure) : Ok();
  if (background) {
    background = network::ListenConnectionState(
        [networkState = interop::NetworkStateHandler()](network::ConnectionState state) {
          networkState(state);
        },
        logger);
  }
  if (background) background = utils::ListenErrorState(interop::ErrorStateHandler(), logger);
  if (!background) {
    SendOutcome(frame::FailureOutcome(ProfileOf(opts.Action), logger, background, nullptr, locale));
    interop::Dispose();
    return 0;
  }

  // The run's context: nothing cancels it; the owner ends a run by ending the process.
  const CancellationToken context;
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
  interop::Dispose();
  return 0;
}

void callInstall(const CancellationToken& context, const utils::Progression& progress,
                 const StepHandler& step, const model::Locale& locale) {
  SendOutcome(install::Install(context, progress, step, locale));
}

void callUninstall(const CancellationToken& context, const utils::Progression& progress,
                   const StepHandler& step, const configuration::Setup& setup) {
  SendOutcome(uninstall::Uninstall(context, progress, step, setup));
}

void callChangeUpdaterConfig(const CancellationToken& context, const utils::Progression& progress,
                             const StepHandler& step, const configuration::Setup& setup) {
  SendOutcome(update::ChangeUpdaterConfig(context, progress, step, setup));
}

}  // namespace tolvar::installer
