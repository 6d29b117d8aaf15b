#include "common/utils/services.h"

#include "common/utils/processes.h"
#include "common/utils/tasks.h"
#include "common/utils/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/services.h"

namespace tolvar {

Status launchService(const CancellationToken& token, const Logger& logger,
                     const std::string& executablePath, const std::vector<std::string>& commandWords) {
  // The synchronous run gives the time limit in runOrEscalate something to measure; an
  // asynchronous one would return before the command had finished.
  ASSIGN_OR_RETURN(auto outcome, LaunchProcessWithOpts(token, logger, executablePath, std::nullopt,
                                                       /*hide=*/true, /*async=*/false, commandWords));
  if (outcome.exitCode != 0) return Errorf("exit code is {}", outcome.exitCode);
  return Ok();
}

bool isServiceProcessName(const std::string& processName, const std::string& executablePath) {
  const std::string_view path = executablePath;
  // Without a separator, npos + 1 wraps to 0 and the whole path is taken as the file name.
  const std::string fileName =
      utils::Normalize(path.substr(path.find_last_of(platform::kPathSeparator) + 1));
  // An empty name (a path without a file name) would be contained in
  // every name and end every process of the machine: it matches none.
  if (fileName.empty()) return false;
  // Containment, not equality: "agent.exe" also matches a process named "my-agent.exe".
  return utils::Normalize(processName).find(fileName) != std::string::npos;
}

Status killService(const std::string& executablePath) {
  ASSIGN_OR_RETURN(auto list, ps::processes());
  Status last;
  for (const auto& process : list) {
    if (!isServiceProcessName(process->Executable(), executablePath)) continue;
    // A failure does not end the loop, so the remaining matches are still tried.
    last = platform::TerminateProcess(static_cast<platform::DWORD>(process->Pid()), 1);
  }
  return last;
}

Status executeServiceCommand(const std::string& serviceName, int code) {
  auto manager = platform::OpenSCManagerW();
  if (!manager) return Wrapf(manager.error(), "cannot connect to manager {}", manager.error());
  auto service = platform::OpenServiceW(*manager, serviceName);
  if (!service) {
    (void)platform::CloseServiceHandle(*manager);
    return Wrapf(service.error(), "service {} does not exist", serviceName);
  }
  // The outcome is held until both handles are closed, so a refused command does not leak them.
  Status sent = platform::ControlService(*service, static_cast<platform::DWORD>(code));
  (void)platform::CloseServiceHandle(*service);
  (void)platform::CloseServiceHandle(*manager);
  if (!sent) return Wrapf(sent.error(), "could not send command {} to service: {}", code, sent.error());
  return Ok();
}

namespace {

// Runs the executable with `words` under `timeoutMs`; past it, asks the service to end with
// the custom code, and failing that, ends its processes.
Status runOrEscalate(const CancellationToken& token, const std::string& serviceName,
                     const std::string& executablePath, int customCode, const Logger& logger,
                     std::vector<std::string> words, long long timeoutMs,
                     std::string_view timeoutLine) {
  // The task may outlive this call (a timed-out run goes on), so it holds copies only.
  Status status = RunTaskWithTimeout(
      [token, logger, executablePath, words = std::move(words)]() {
        return launchService(token, logger, executablePath, words);
      },
      timeoutMs);
  // Success is tested first because error() may be read only from a failed status.
  if (status || !status.error().Is(ErrorKind::TaskTimeout)) return status;

  logger.WriteLine(timeoutLine);
  if (customCode != 0 && !serviceName.empty()) {
    logger.WriteLine("trying to send custom kill command");
    Status sent = executeServiceCommand(serviceName, customCode);
    // Success means the code was delivered; nothing here waits for the service to end.
    if (sent) return Ok();
    logger.Log("cannot send custom kill command: {}", sent.error());
  }
  logger.WriteLine("trying to manually kill the service");
  return killService(executablePath);
}

}  // namespace

Status stopOrKillService(const CancellationToken& token, const std::string& serviceName,
                         const std::string& executablePath, int customCode, const Logger& logger) {
  return runOrEscalate(token, serviceName, executablePath, customCode, logger, {"stop"},
                       kServiceStopTimeoutMs, "cannot stop service, timeout reached");
}

Status RestartService(const CancellationToken& token, const std::string& serviceName,
                      const std::string& executablePath, int customCode, const Logger& logger) {
  // Both words go to a single run, so the limit covers stopping and starting together.
  return runOrEscalate(token, serviceName, executablePath, customCode, logger, {"stop", "start"},
                       kServiceRestartTimeoutMs, "cannot restart service, timeout reached");
}

Status UninstallService(const CancellationToken& token, const std::string& serviceName,
                        const std::string& executablePath, int customCode, const Logger& logger) {
  RETURN_IF_ERROR(stopOrKillService(token, serviceName, executablePath, customCode, logger));
  // An executable that hangs on "uninstall" would hold the uninstall for ever.
  Status status = RunTaskWithTimeout(
      [token, logger, executablePath]() {
        return launchService(token, logger, executablePath, {"uninstall"});
      },
      kServiceStopTimeoutMs);
  if (!status && status.error().Is(ErrorKind::TaskTimeout)) {
    logger.WriteLine("cannot uninstall service, timeout reached");
  }
  return status;
}

Result<bool> IsServiceRegistered(const std::string& serviceName) {
  auto manager = platform::OpenSCManagerW();
  if (!manager) return Wrapf(manager.error(), "cannot connect to manager {}", manager.error());
  auto service = platform::OpenServiceW(*manager, serviceName);
  (void)platform::CloseServiceHandle(*manager);
  if (service) {
    (void)platform::CloseServiceHandle(*service);
    return true;
  }
  if (service.error().OSCode() == platform::kErrorServiceDoesNotExist) return false;
  return service.error();
}

Status RemoveServiceRegistration(const std::string& serviceName,
                                 const std::string& executablePath, const Logger& logger) {
  logger.Log("removing service {} through the service manager", serviceName);
  if (Status killed = killService(executablePath); !killed) {
    logger.Log("cannot end the processes of {}: {}", executablePath, killed.error());
  }
  auto manager = platform::OpenSCManagerW();
  if (!manager) return Wrapf(manager.error(), "cannot connect to manager {}", manager.error());
  auto service = platform::OpenServiceW(*manager, serviceName);
  if (!service) {
    (void)platform::CloseServiceHandle(*manager);
    if (service.error().OSCode() == platform::kErrorServiceDoesNotExist) {
      logger.Log("service {} is not registered", serviceName);
      return Ok();
    }
    return Wrapf(service.error(), "cannot open service {}: {}", serviceName, service.error());
  }
  Status deleted = platform::DeleteService(*service);
  (void)platform::CloseServiceHandle(*service);
  (void)platform::CloseServiceHandle(*manager);
  // Already marked for deletion: it goes once its last handle closes.
  if (!deleted && deleted.error().OSCode() != platform::kErrorServiceMarkedForDelete) {
    return Wrapf(deleted.error(), "cannot delete service {}: {}", serviceName, deleted.error());
  }
  logger.Log("service {} removed through the service manager", serviceName);
  return Ok();
}

}  // namespace tolvar
