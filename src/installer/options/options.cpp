/*
 * Turns the command line into an Options record or an exit code. ParseArgs drives it:
 * migrateLegacyArguments rewrites the list in place, parseOptions checks it against the kOptions
 * table and collects the values in a Parsed map, and the map is then copied into Options field by
 * field. The same table produces the usage text, so a new option needs a row there and a line in
 * ParseArgs. Parsing helpers return an error as a message string, empty for success, which
 * ParseArgs prints before it picks the exit code.
 */
#include "installer/options/options.h"

#include <charconv>
#include <limits>
#include <ostream>
#include <span>

#include <fmt/format.h>

#include "base/format.h"

namespace tolvar::options {
namespace {

enum class Kind { Flag, Value, Integer };

// The views must point at storage that lasts as long as any Parsed, which keeps longName as its
// map key. String literals meet this.
struct OptionSpec {
  char shortName;
  std::string_view longName;
  Kind kind;
  std::string_view help;
};

// Declaration order is the usage order.
constexpr OptionSpec kOptions[] = {
    {'h', "help", Kind::Flag, "displays help"},
    {'v', "version", Kind::Flag, "shows version information"},
    {'c', "incomplete", Kind::Flag,
     "performs the installation without setting environment and stubs (must be used with "
     "--uninstall as well in this case)"},
    {'d', "datetime", Kind::Value, "specifies the datetime used to create the log file"},
    {'l', "locale", Kind::Value, "installs with specified locale, default is fr-CH"},
    {'i', "install-folder", Kind::Value, "installs all modules at the specific folder"},
    {'f', "force", Kind::Value,
     "force the installation of a specific 'package version' or 'at available date'"},
    {'C', "channel", Kind::Value, "install from a specific channel. Default is public"},
    {'D', "distribution", Kind::Value, "install from a specific distribution. Default is master"},
    {'o', "owner", Kind::Value, "specifies the owner message id (depends on platform)"},
    {'p', "pid", Kind::Integer, "specifies the owner pid"},
    {'n', "ownerName", Kind::Value, "specifies the owner process name"},
    {'e', "no-after-install", Kind::Flag,
     "avoid to call the after-install procedure after installation"},
    {'K', "package", Kind::Value, "specifies the path for a custom package to install"},
    {'J', "script", Kind::Value,
     "specifies the path for a custom script to apply on the last installed package. "
     "Operations other than install ignore this option. Supported scripts are: install.json, "
     "manifest.json"},
    {'U', "url", Kind::Value, "specifies the url of a custom stratock server"},
    {'r', "restore", Kind::Flag,
     "starts the uninstallation and restores legacy software if present. Cannot be used "
     "without --uninstall"},
    {'s', "step", Kind::Integer, "specifies the step to start with"},
    {'t', "terminate", Kind::Value,
     "terminates the installation of the specified legacy modules "
     "(moduleID1:status1;moduleID2:status2;...)"},
    {'u', "uninstall", Kind::Flag, "starts the uninstallation"},
    {'F', "server", Kind::Flag, "starts the installation in Mutualized Server mode"},
    {'O', "silence", Kind::Flag, "avoid ask any question if needed and proceed instead"},
    {'T', "updateConfig", Kind::Value,
     "updates the config dynamically. Argument is in the form [ConfigName]:[Value]. Use "
     "true/false for boolean values"},
    {'A', "extra-args", Kind::Value,
     "specifies extra arguments, which are in the form [Arg1]:[Value1];[Arg2]:[Value2];... "
     "Current extra arguments are:\n- combine-install: installs a combination given in the "
     "form [version|release date]-[distribution]-[channel]"},
};

// Compares the whole name, so an abbreviation such as "--uninst" is unknown. The result points
// into kOptions, or is null when no row matches.
const OptionSpec* findLong(std::string_view name) {
  for (const auto& spec : kOptions) {
    if (spec.longName == name) return &spec;
  }
  return nullptr;
}

// Case matters: 'u' is uninstall while 'U' is url.
const OptionSpec* findShort(char letter) {
  for (const auto& spec : kOptions) {
    if (spec.shortName == letter) return &spec;
  }
  return nullptr;
}

// What the command line said, by long option name: flags present, last value of each option.
struct Parsed {
  // The keys are longName views from kOptions, so "-l" and "--locale" fill the same entry. A flag
  // is stored with empty text, and its presence is what counts.
  std::map<std::string_view, std::string> values;

  bool flag(std::string_view name) const { return values.contains(name); }
  // An absent option and one given an empty value both read as empty text, so a caller cannot tell
  // them apart.
  std::string value(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  // The fallback serves only an absent option. Values of Integer options passed isInteger in
  // store, so the result of from_chars needs no check here; for a Value option, text such as "abc"
  // would read as 0.
  int integer(std::string_view name, int fallback) const {
    auto it = values.find(name);
    if (it == values.end()) return fallback;
    int number = 0;
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), number);
    return number;
  }
};

// The number must fit an int and use up the whole text: "-5" passes, while "12x" stops early,
// "3000000000" overflows, and from_chars accepts neither "+5" nor a leading blank.
bool isInteger(std::string_view text) {
  int number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Stores one option's value; returns the error message, empty when it was accepted.
std::string store(Parsed& parsed, const OptionSpec& spec, std::string_view written,
                  std::string value) {
  if (spec.kind == Kind::Integer && !isInteger(value)) {
    return fmt::format("invalid number for {}: {}", written, Quote(value));
  }
  parsed.values[spec.longName] = std::move(value);
  return {};
}

// getopt conventions: options end at "--", at an empty argument, at "-" and at the first
// argument that is not an option; whatever follows is ignored.
std::string parseOptions(std::span<const std::string> args, Parsed& parsed) {
  // Index 0 holds the program path.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;

    if (arg.starts_with("--")) {
      std::string_view body = arg.substr(2);
      // Only the first '=' splits, so "--url=a=b" gives the value "a=b", and "--locale=" gives an
      // empty value instead of taking the next argument. Without '=' the position is npos and the
      // name is the whole body.
      size_t equals = body.find('=');
      std::string_view name = body.substr(0, equals);
      const OptionSpec* spec = findLong(name);
      std::string written = fmt::format("--{}", name);
      if (spec == nullptr) return fmt::format("unknown option: {}", written);
      if (spec->kind == Kind::Flag) {
        if (equals != std::string_view::npos) {
          return fmt::format("option {} does not take a value", written);
        }
        parsed.values[spec->longName] = "";
        continue;
      }
      std::string value;
      if (equals != std::string_view::npos) {
        value = std::string(body.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: "--locale --silence" sets the locale
        // to "--silence". Advancing i keeps the loop from reading it again as an option.
        value = args[++i];
      } else {
        return fmt::format("missing value for {}", written);
      }
      if (auto message = store(parsed, *spec, written, std::move(value)); !message.empty()) {
        return message;
      }
      continue;
    }

    // A group of short options: flags may be combined ("-cu"); an option that takes a
    // value takes the rest of the group or, when that is empty, the next argument.
    for (size_t j = 1; j < arg.size(); ++j) {
      const OptionSpec* spec = findShort(arg[j]);
      std::string written = fmt::format("-{}", arg[j]);
      if (spec == nullptr) return fmt::format("unknown option: {}", written);
      if (spec->kind == Kind::Flag) {
        parsed.values[spec->longName] = "";
        continue;
      }
      std::string value;
      if (j + 1 < arg.size()) {
        // An '=' has no special meaning in the short form: "-lde" gives "de", but "-l=de" gives
        // "=de".
        value = std::string(arg.substr(j + 1));
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fmt::format("missing value for {}", written);
      }
      if (auto message = store(parsed, *spec, written, std::move(value)); !message.empty()) {
        return message;
      }
      // The value used up the rest of the group; going on would read its letters as options.
      break;
    }
  }
  return {};
}

// Gives at least one part: empty text yields one empty part, and "a;;b" yields "a", "" and "b".
// The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    // When no separator is left, at is npos and the length reaches past the end, where substr cuts
    // it off. After a trailing separator, start equals the text size, which substr accepts and
    // answers with an empty part.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

// Works in two passes because the help column depends on the longest head. That is " -i,
// --install-folder=value" with 27 characters, so with the gap of 2 the help texts start after 29.
std::string Usage(std::string_view program) {
  // Both separators count, so "C:\a\setup.exe" shows as "setup.exe". An empty program, or a path
  // that ends in a separator, falls back to the default name.
  size_t slash = program.find_last_of("/\\");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (program.empty()) program = "tolvar-setup";

  std::vector<std::string> heads;
  size_t width = 0;
  for (const auto& spec : kOptions) {
    std::string head = fmt::format(" -{}, --{}", spec.shortName, spec.longName);
    if (spec.kind == Kind::Value) head += "=value";
    if (spec.kind == Kind::Integer) head += "=number";
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  width += 2;

  std::string usage = fmt::format("Usage: {} [options]\n", program);
  for (size_t k = 0; k < heads.size(); ++k) {
    usage += fmt::format("{:<{}}", heads[k], width);
    // Help texts with line breaks continue under the help column.
    bool first = true;
    for (std::string_view line : split(kOptions[k].help, '\n')) {
      if (!first) usage += std::string(width, ' ');
      usage += line;
      usage += '\n';
      first = false;
    }
  }
  return usage;
}

// Arguments are matched by their exact spelling, so "--channel=beta" is left alone.
void migrateLegacyArguments(std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  // The name counts wherever it occurs, the program path included. The blanks put in by the join
  // keep two neighbouring arguments from forming it together.
  const bool fromBoot = joined.find("tolvar-boot") != std::string::npos;

  // Inserted items are visited too; none of them matches a rewrite.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--fast-forward") {
      args[i] = "";
    } else if (args[i] == "--enableAutoUpdate") {
      args[i] = "--updateConfig";
      // One argument becomes two: "--updateConfig" and "AutoUpdateEnabled:true". The loop works by
      // index because the insertion can invalidate iterators.
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "AutoUpdateEnabled:true");
    } else if (args[i] == "--disableAutoUpdate") {
      args[i] = "--updateConfig";
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "AutoUpdateEnabled:false");
    } else if (args[i] == "--channel" && fromBoot && i + 1 < args.size()) {
      // With the boot name present, "--channel" "beta" becomes "--updateConfig" "Channel:beta", so
      // the value ends up in UpdateConfig and not in ForcedChannel. A "--channel" in last place
      // stays as it is, and parseOptions reports its missing value.
      args[i] = "--updateConfig";
      args[i + 1] = "Channel:" + args[i + 1];
    }
  }
}

// A piece needs exactly one colon: "a:1;b:2;" gives two entries and its empty last piece is passed
// over silently, while "a" and "a:b:c" are reported. When a name is repeated, the last value wins.
std::map<std::string, std::string> extractExtraArguments(std::string_view text, std::ostream& out) {
  std::map<std::string, std::string> extra;
  for (std::string_view piece : split(text, ';')) {
    if (piece.empty()) continue;
    auto parts = split(piece, ':');
    if (parts.size() == 2) {
      extra[std::string(parts[0])] = std::string(parts[1]);
    } else {
      out << fmt::format(
          "extra argument '{}' is wrongly formatted. --extra-args value must have the form "
          "'[Arg1]:[Value1];[Arg2]:[Value2];...'",
          piece);
      out.flush();
    }
  }
  return extra;
}

// Names other than the one looked up here are dropped without a message.
Options parseExtraArguments(const std::map<std::string, std::string>& extraArgs, Options options) {
  if (auto it = extraArgs.find("combine-install"); it != extraArgs.end()) {
    options.CombineInstall = it->second;
  }
  return options;
}

ParseOutcome ParseArgs(std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  migrateLegacyArguments(args);
  // Taken after the migration, because an insertion can move the strings and leave an earlier view
  // dangling.
  const std::string_view program = args.empty() ? std::string_view() : args[0];

  Parsed parsed;
  // Errors win over the help and version exits: "--help --bogus" ends with 1.
  if (auto message = parseOptions(args, parsed); !message.empty()) {
    err << message << '\n' << Usage(program);
    err.flush();
    return Exit{1};
  }

  // Done before the help and version exits, so badly formed pieces are reported in those runs too.
  Options options = parseExtraArguments(extractExtraArguments(parsed.value("extra-args"), out),
                                        Options{});

  if (parsed.flag("help")) {
    err << Usage(program);
    err.flush();
    return Exit{0};
  }
  if (parsed.flag("version")) {
    out << kVersion << '\n';
    out.flush();
    return Exit{0};
  }

  options.Action = Action::Install;
  // The restore flag is read only in this branch; without --uninstall it has no effect and gives
  // no message.
  if (parsed.flag("uninstall")) {
    options.Action = Action::Uninstall;
    options.RestoreLegacy = parsed.flag("restore");
  }
  options.Locale = parsed.value("locale");
  options.DateTime = parsed.value("datetime");
  options.Incomplete = parsed.flag("incomplete");
  options.NoAfterInstall = parsed.flag("no-after-install");
  options.OwnerMsgID = parsed.value("owner");
  options.OwnerPID = parsed.integer("pid", -1);
  options.OwnerName = parsed.value("ownerName");
  options.Silence = parsed.flag("silence");
  options.InstallationFolder = parsed.value("install-folder");
  options.ForcedVersion = parsed.value("force");
  options.ForcedChannel = parsed.value("channel");
  options.ForcedDistribution = parsed.value("distribution");
  options.UpdateConfig = parsed.value("updateConfig");
  // Overrides the choice made above, so --updateConfig wins over --uninstall. An empty value
  // leaves the action unchanged.
  if (!options.UpdateConfig.empty()) options.Action = Action::UpdateConfig;
  options.Package = parsed.value("package");
  options.ServerUrl = parsed.value("url");
  options.Script = parsed.value("script");
  options.Step = parsed.integer("step", 0);
  options.TerminateModules = parsed.value("terminate");
  // Must stay after the assignment of Incomplete from its own flag, which would otherwise undo it.
  if (!options.TerminateModules.empty()) options.Incomplete = true;
  options.ServerInstallation = parsed.flag("server");
  return options;
}

}  // namespace tolvar::options
