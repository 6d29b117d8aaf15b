// Controlling the suite's updater Windows service through its own executable, with
// escalating force when it does not answer in time: the executable's command words first,
// then a custom control code through the service control manager, then termination of its
// processes.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "common/utils/cancellation.h"
#include "common/utils/logger.h"

namespace tolvar {

// Time limits of the executable's "stop" and "stop start" runs.
inline constexpr long long kServiceStopTimeoutMs = 10000;
inline constexpr long long kServiceRestartTimeoutMs = 20000;

// Stops the service with its executable's "stop"; past the limit, sends `customCode`
// (when not 0 and a service name is given), and if that fails, kills its processes.
Status stopOrKillService(const CancellationToken& token, const std::string& serviceName,
                         const std::string& executablePath, int customCode, const Logger& logger);

// The same escalation around one "stop" "start" run. After a kill the service stays stopped.
Status RestartService(const CancellationToken& token, const std::string& serviceName,
                      const std::string& executablePath, int customCode, const Logger& logger);

// stopOrKillService, then the executable's "uninstall", within the stop's time limit (past
// it: "cannot uninstall service, timeout reached" and the time-out error; the run goes on).
Status UninstallService(const CancellationToken& token, const std::string& serviceName,
                        const std::string& executablePath, int customCode, const Logger& logger);

// Whether the service is registered with the service control manager; the manager's error
// when it cannot be asked.
Result<bool> IsServiceRegistered(const std::string& serviceName);

// Removes the service's registration through the service control manager, for when its own
// executable cannot: the executable's processes (the service and any run of it that hangs)
// are ended, then the service is deleted. A service that is not registered needs nothing.
// Each step is logged.
Status RemoveServiceRegistration(const std::string& serviceName,
                                 const std::string& executablePath, const Logger& logger);

// Runs the executable hidden with the command words and waits for it; a non-zero exit code
// gives "exit code is <code>".
Status launchService(const CancellationToken& token, const Logger& logger,
                     const std::string& executablePath, const std::vector<std::string>& commandWords);

// Terminates (exit code 1) every process whose name, accents removed, contains the
// executable's file name. The outcome of the last termination (success when none matched).
Status killService(const std::string& executablePath);
// Whether killService counts a process of that name as one of the executable's.
bool isServiceProcessName(const std::string& processName, const std::string& executablePath);

// Sends a control code to the service through the local service control manager.
Status executeServiceCommand(const std::string& serviceName, int code);

}  // namespace tolvar
