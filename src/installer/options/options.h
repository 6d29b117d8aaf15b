// The command line of the engine: the Options record, the parser that fills it, and the
// rewriting of arguments that earlier bootstrappers still pass.
//
// Parsing never ends the process itself: it returns either the Options or the exit code the
// program must end with (help, version, command-line error), having written its messages to
// the streams it was given. The program entry does the exiting.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvar::options {

// The engine's version text.
inline constexpr std::string_view kVersion = "1.4.10.2414";

// What the run does. Install also covers the terminate and script modes, which other
// fields of Options select.
enum class Action : int {
  Install = 0,
  Uninstall = 1,
  UpdateConfig = 2,
};

struct Options {
  options::Action Action = options::Action::Install;
  std::string Locale;
  std::string DateTime;
  bool Incomplete = false;
  std::string OwnerMsgID;
  int OwnerPID = -1;
  std::string OwnerName;
  int Step = 0;
  bool RestoreLegacy = false;
  std::string TerminateModules;
  bool NoAfterInstall = false;
  bool ServerInstallation = false;
  std::string InstallationFolder;
  std::string ForcedVersion;
  std::string ForcedChannel;
  std::string ForcedDistribution;
  std::string CombineInstall;
  bool Silence = false;
  std::string UpdateConfig;
  std::string ServerUrl;
  std::string Package;
  std::string Script;

  bool operator==(const Options&) const = default;
};

// The program must end with this code (its messages are already written).
struct Exit {
  int code = 0;
  bool operator==(const Exit&) const = default;
};

using ParseOutcome = std::variant<Options, Exit>;

// Parses the argument list (first item = program path). `args` is rewritten in place by
// migrateLegacyArguments first, as the rest of the run logs the list it parsed. Messages go
// to `out` (version, badly formed extra arguments) and `err` (usage, parse errors).
ParseOutcome ParseArgs(std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Rewrites the arguments of earlier bootstrappers into today's options, in place.
void migrateLegacyArguments(std::vector<std::string>& args);

// "[Arg1]:[Value1];[Arg2]:[Value2];..." as a map; a badly formed piece is reported on `out`
// and skipped.
std::map<std::string, std::string> extractExtraArguments(std::string_view text, std::ostream& out);

// Copies the extra arguments the engine knows into `options` and returns it.
Options parseExtraArguments(const std::map<std::string, std::string>& extraArgs, Options options);

// The usage text listing every option (ends with a line break).
std::string Usage(std::string_view program);

}  // namespace tolvar::options
