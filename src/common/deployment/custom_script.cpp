#include "common/deployment/custom_script.h"

#include <vector>

#include "common/deployment/package_path.h"
#include "common/deployment/paths.h"
#include "common/deployment/placeholders.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tolvar::deployment {

Result<std::string> CustomScriptProgram(const model::CustomScript& script,
                                        const model::Manifest& manifest,
                                        const std::string& packageFolder) {
  // Only a program of the package is started: a path leading out of the series is refused.
  return PackagePathIn(packageFolder, model::ApplyPlaceholdersToValue(
                                          script.ExecutablePath, GetSharedPlaceholders(manifest)));
}

Status LaunchCustomScript(const std::string& action, bool runAsync,
                          const model::CustomScript& script, const model::Manifest& manifest,
                          const Logger& logger) {
  return LaunchCustomScript(action, runAsync, script, manifest, logger, LatestFolder());
}

Status LaunchCustomScript(const std::string& action, bool runAsync,
                          const model::CustomScript& script, const model::Manifest& manifest,
                          const Logger& logger, const std::string& packageFolder) {
  if (script.ExecutablePath.empty()) return Ok();
  const model::Placeholders placeholders = GetSharedPlaceholders(manifest);
  const bool async = !script.ForceRunSync && (runAsync || script.RunAsync);

  std::vector<std::string> arguments;
  for (const auto& argument : script.ExecutableArgs.value_or(std::vector<std::string>{})) {
    arguments.push_back(model::ApplyPlaceholdersToValue(argument, placeholders));
  }
  ASSIGN_OR_RETURN(std::string program, CustomScriptProgram(script, manifest, packageFolder));

  Environment environment = getDefaultEnv(action, placeholders, logger, packageFolder);
  if (script.Environment) {
    for (const auto& [name, value] : *script.Environment) {
      environment[name] = model::ApplyPlaceholdersToValue(value, placeholders);
    }
  }

  logger.Log("launching custom script at path {}", program);
  auto launched = LaunchProcessWithOpts(CancellationToken(), logger, program, environment,
                                        script.IsConsole, async, arguments);
  if (async) {
    // A detached script is not followed further: only a failed start is reported.
    if (!launched) return launched.error();
    return Ok();
  }

  // A script that could not start counts as one that ended with code 1; the start error stays
  // attached as the cause and goes to the log.
  int exitCode = 1;
  std::string output;
  if (launched) {
    exitCode = launched->exitCode;
    output = std::move(launched->output);
  } else {
    logger.Log("custom script could not be started: {}", launched.error());
  }
  logger.Log("custom script output:\n{}", output);
  if (exitCode == 0) return Ok();
  std::string message = fmt::format("custom script exited with code: {}", exitCode);
  if (!launched) return Error::Wrap(std::move(message), launched.error());
  return Error(std::move(message));
}

Environment getDefaultEnv(const std::string& action, const model::Placeholders& placeholders,
                          const Logger& logger) {
  return getDefaultEnv(action, placeholders, logger, LatestFolder());
}

Environment getDefaultEnv(const std::string& action, const model::Placeholders& placeholders,
                          const Logger& logger, const std::string& packageFolder) {
  Environment environment;
  environment["STRATOCK_ACTION"] = action;
  auto target = platform::ReadLink(packageFolder);
  if (!target) {
    // A series is no link: only a `latest` that cannot be read is worth a line.
    if (packageFolder == LatestFolder()) {
      logger.Log("could not resolve latest folder: {}", target.error());
    }
    environment["STRATOCK_PACKAGE_DIR"] = packageFolder;
  } else {
    environment["STRATOCK_PACKAGE_DIR"] = *target;
  }
  for (const auto& [name, value] : placeholders) environment["STRATOCK_" + name] = value;
  completeDefaultEnv(environment);
  return environment;
}

void completeDefaultEnv(Environment& environment) {
  // The block is rebuilt from NAME=VALUE texts: a value holding "=" would not split in two,
  // and names starting with "=" are the system's per-drive entries, so both are left out.
  for (const auto& [name, value] : platform::GetEnvironment()) {
    if (name.empty() || name.front() == '=' || value.find('=') != std::string::npos) continue;
    environment[name] = value;
  }
}

}  // namespace tolvar::deployment
