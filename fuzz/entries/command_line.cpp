// The command line: whatever the owner process passes as arguments.
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "fuzz/targets.h"
#include "installer/options/options.h"

namespace tolvar::fuzz {
namespace {

using options::Action;
using options::Options;

// The arguments that give `options` back, every value in the "--name=value" form so that a
// value starting with a dash cannot be taken for an option.
std::vector<std::string> ArgumentsOf(const Options& o) {
  std::vector<std::string> args = {"tolvar-setup"};
  auto value = [&](std::string_view name, const std::string& text) {
    if (!text.empty()) args.push_back(fmt::format("--{}={}", name, text));
  };
  auto flag = [&](std::string_view name, bool set) {
    if (set) args.push_back(fmt::format("--{}", name));
  };
  // --updateConfig wins over --uninstall, which still carries --restore.
  flag("uninstall", o.Action == Action::Uninstall || o.RestoreLegacy);
  flag("restore", o.RestoreLegacy);
  value("locale", o.Locale);
  value("datetime", o.DateTime);
  flag("incomplete", o.Incomplete);
  flag("no-after-install", o.NoAfterInstall);
  value("owner", o.OwnerMsgID);
  if (o.OwnerPID != -1) value("pid", std::to_string(o.OwnerPID));
  value("ownerName", o.OwnerName);
  flag("silence", o.Silence);
  value("install-folder", o.InstallationFolder);
  value("force", o.ForcedVersion);
  value("channel", o.ForcedChannel);
  value("distribution", o.ForcedDistribution);
  value("updateConfig", o.UpdateConfig);
  value("package", o.Package);
  value("url", o.ServerUrl);
  value("script", o.Script);
  if (o.Step != 0) value("step", std::to_string(o.Step));
  value("terminate", o.TerminateModules);
  flag("server", o.ServerInstallation);
  if (!o.CombineInstall.empty()) value("extra-args", "combine-install:" + o.CombineInstall);
  return args;
}

}  // namespace

int FuzzCommandLine(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Too many arguments only make each run slower; the parser treats them all alike.
  while (args.size() < 64) {
    size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  std::ostringstream out, err;
  options::ParseOutcome outcome = options::ParseArgs(args, out, err);
  if (const auto* exit = std::get_if<options::Exit>(&outcome)) {
    if (exit->code != 0 && exit->code != 1) Fail(fmt::format("exit code {}", exit->code));
    if (exit->code == 1 && err.str().find("Usage: ") == std::string::npos) {
      Fail("a command-line error without the usage text");
    }
    return 0;
  }
  const Options& parsed = std::get<Options>(outcome);

  // The rules that tie fields together.
  if (!parsed.UpdateConfig.empty() && parsed.Action != Action::UpdateConfig) {
    Fail("--updateConfig without the configuration action");
  }
  if (parsed.RestoreLegacy && parsed.Action == Action::Install) Fail("restore without uninstall");
  if (!parsed.TerminateModules.empty() && !parsed.Incomplete) Fail("terminate without incomplete");
  if (parsed.CombineInstall.find_first_of(";:") != std::string::npos) {
    Fail("combine-install value holds a separator");
  }

  // The same options written back as a command line parse to the same record.
  std::vector<std::string> again = ArgumentsOf(parsed);
  std::ostringstream out2, err2;
  options::ParseOutcome reparsed = options::ParseArgs(again, out2, err2);
  const auto* second = std::get_if<Options>(&reparsed);
  if (second == nullptr) Fail(fmt::format("rewritten command line refused: {}", err2.str()));
  if (!(*second == parsed)) Fail("rewritten command line parses to other options");
  return 1;
}

}  // namespace tolvar::fuzz
