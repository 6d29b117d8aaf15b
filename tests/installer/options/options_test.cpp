/*
 * Runs the installer's command line parser on argument lists and compares the option record or
 * exit code, both output streams and the rewritten list. The parse helper puts a program path in
 * front, calls ParseArgs and keeps what it leaves behind; parsedOptions then takes out the record.
 * The expectations fix an order of work: old spellings are rewritten first, then options are read
 * up to the first stop, extra arguments are split, and only then may --version end the run. The
 * rewrite, the usage text and the extra-argument functions are also tested directly.
 */
#include "installer/options/options.h"

#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvar::options {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one ParseArgs call leaves behind, kept together so that a test can also check that a stream
// stayed empty.
struct ParseRun {
  ParseOutcome outcome;
  std::string out;
  std::string err;
  std::vector<std::string> args;  // after the in-place rewrite
};

// The program path matters to the result: the rewrite looks for tolvar-boot there too, so a path
// containing it would turn a --channel with a value into a configuration update. It also has a
// folder and a blank, while the usage text is expected to show just the file name.
ParseRun parse(std::vector<std::string> args) {
  args.insert(args.begin(), "C:/Program Files/Tolvar/tolvar-setup.exe");
  std::ostringstream out;
  std::ostringstream err;
  ParseOutcome outcome = ParseArgs(args, out, err);
  return {outcome, out.str(), err.str(), args};
}

// If the run ended in an Exit, this records a failure with the error text and returns default
// options, so the calling test goes on instead of std::get throwing.
Options parsedOptions(const ParseRun& run) {
  EXPECT_TRUE(std::holds_alternative<Options>(run.outcome)) << run.err;
  return std::holds_alternative<Options>(run.outcome) ? std::get<Options>(run.outcome) : Options{};
}

TEST(ParseArgs, NoArgumentsGiveTheDefaults) {
  ParseRun run = parse({});
  Options options = parsedOptions(run);
  EXPECT_EQ(options.Action, Action::Install);
  EXPECT_EQ(options.OwnerPID, -1);
  EXPECT_EQ(options.Step, 0);
  // Comparing with a default record also covers fields not named above, as far as operator== takes
  // them in.
  Options expected;
  EXPECT_EQ(options, expected);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(ParseArgs, EveryOptionReachesItsField) {
  // Mixes the accepted spellings: value in the next argument, after an equals sign, or joined to
  // the short letter as in -s7. The channel stays a forced channel because nothing in the list
  // contains tolvar-boot.
  ParseRun run = parse({"-c", "--datetime", "2025-01-05", "-l", "de-CH", "--install-folder=D:/T",
                   "-f", "1.2.3", "--channel", "beta", "-D", "dev", "-o", "1a2b", "--pid", "42",
                   "-n", "tolvar-ui.exe", "-e", "-K", "p.wim", "--url", "http://127.0.0.1:1",
                   "-s7", "-F", "-O", "-J", "x/install.json", "--terminate", "tv.wages:1"});
  Options o = parsedOptions(run);
  EXPECT_EQ(o.Action, Action::Install);
  EXPECT_TRUE(o.Incomplete);
  EXPECT_EQ(o.DateTime, "2025-01-05");
  EXPECT_EQ(o.Locale, "de-CH");
  EXPECT_EQ(o.InstallationFolder, "D:/T");
  EXPECT_EQ(o.ForcedVersion, "1.2.3");
  EXPECT_EQ(o.ForcedChannel, "beta");
  EXPECT_EQ(o.ForcedDistribution, "dev");
  EXPECT_EQ(o.OwnerMsgID, "1a2b");
  EXPECT_EQ(o.OwnerPID, 42);
  EXPECT_EQ(o.OwnerName, "tolvar-ui.exe");
  EXPECT_TRUE(o.NoAfterInstall);
  EXPECT_EQ(o.Package, "p.wim");
  EXPECT_EQ(o.ServerUrl, "http://127.0.0.1:1");
  EXPECT_EQ(o.Step, 7);
  EXPECT_TRUE(o.ServerInstallation);
  EXPECT_TRUE(o.Silence);
  EXPECT_EQ(o.Script, "x/install.json");
  EXPECT_EQ(o.TerminateModules, "tv.wages:1");
  EXPECT_FALSE(o.RestoreLegacy);
  EXPECT_EQ(o.UpdateConfig, "");
}

// Cases that resolve to a record: how actions and flags combine, and where parsing stops.
struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold only characters
  // GoogleTest accepts there, such as letters and digits.
  const char* name;
  std::vector<std::string> args;
  Action action;
  // A row that leaves out this or a later field still checks it: Resolve compares them all, so the
  // default here is the expected value.
  bool restore = false;
  bool incomplete = false;
  std::string updateConfig;
  std::string channel;
  std::string locale;
};

// GoogleTest finds this through the namespace of Case and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCases, Resolve) {
  const Case& c = GetParam();
  ParseRun run = parse(c.args);
  Options o = parsedOptions(run);
  EXPECT_EQ(o.Action, c.action);
  EXPECT_EQ(o.RestoreLegacy, c.restore);
  EXPECT_EQ(o.Incomplete, c.incomplete);
  EXPECT_EQ(o.UpdateConfig, c.updateConfig);
  EXPECT_EQ(o.ForcedChannel, c.channel);
  EXPECT_EQ(o.Locale, c.locale);
  // This also proves that nothing behind the stopping point is checked: the rows with --bogus or
  // --pid abc after an operand would otherwise report an error.
  EXPECT_EQ(run.err, "");
}

// Restore survives only when uninstall is given too, even if a configuration update then wins as
// the action. In BootChannelBecomesConfig the owner name supplies the tolvar-boot marker, so
// --channel beta turns into --updateConfig Channel:beta and the forced channel stays empty.
// FastForwardEndsOptions works through two rules: --fast-forward is rewritten to an empty
// argument, and an empty argument in option position ends the options, so --uninstall is not read.
// An empty argument taken as a value, as after --terminate, does not stop the parsing.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseCases,
    ::testing::Values(
        Case{"Uninstall", {"--uninstall"}, Action::Uninstall},
        Case{"UninstallRestore", {"-u", "-r"}, Action::Uninstall, true},
        Case{"GroupedShortFlags", {"-ru"}, Action::Uninstall, true},
        Case{"RestoreAloneIsDropped", {"--restore"}, Action::Install, false},
        Case{"UpdateConfigWinsOverUninstall",
             {"--uninstall", "--restore", "--updateConfig", "AutoUpdateEnabled:true"},
             Action::UpdateConfig, true, false, "AutoUpdateEnabled:true"},
        Case{"EmptyUpdateConfigKeepsAction", {"--updateConfig="}, Action::Install},
        Case{"TerminateSetsIncomplete", {"-t", "tv.ledger:2"}, Action::Install, false, true},
        Case{"EmptyTerminateDoesNot", {"--terminate", ""}, Action::Install, false, false},
        Case{"EnableAutoUpdate", {"--enableAutoUpdate"}, Action::UpdateConfig, false, false,
             "AutoUpdateEnabled:true"},
        Case{"DisableAutoUpdate", {"--disableAutoUpdate"}, Action::UpdateConfig, false, false,
             "AutoUpdateEnabled:false"},
        Case{"BootChannelBecomesConfig", {"--ownerName", "tolvar-boot.exe", "--channel", "beta"},
             Action::UpdateConfig, false, false, "Channel:beta"},
        Case{"ChannelWithoutBoot", {"--channel", "beta"}, Action::Install, false, false, "",
             "beta"},
        Case{"LastValueWins", {"-l", "fr-ch", "--locale", "en-us"}, Action::Install, false, false,
             "", "", "en-us"},
        Case{"ValueMayStartWithDash", {"--locale", "-u"}, Action::Install, false, false, "", "",
             "-u"},
        Case{"FastForwardEndsOptions", {"-l", "de-ch", "--fast-forward", "--uninstall"},
             Action::Install, false, false, "", "", "de-ch"},
        Case{"DoubleDashEndsOptions", {"--", "--uninstall"}, Action::Install},
        Case{"EmptyArgumentEndsOptions", {"", "--uninstall"}, Action::Install},
        Case{"LoneDashEndsOptions", {"-", "--uninstall"}, Action::Install},
        Case{"OperandEndsOptions", {"install", "--uninstall", "--bogus"}, Action::Install},
        Case{"OptionsAfterOperandAreNotChecked", {"-l", "x", "stop", "--pid", "abc"},
             Action::Install, false, false, "", "", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message names the option as it was typed, -p or --pid, without any attached value; in the
// group -ux it names just the letter at fault. A number must use up its whole text, so 12x and the
// empty text fail, and 99999999999 fails because it does not fit in 32 bits.
TEST(ParseArgs, CommandLineErrorsPrintMessageAndUsage) {
  struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<ErrorCase> cases = {
      {{"--pid", "abc"}, "invalid number for --pid: \"abc\"\n"},
      {{"-p", "12x"}, "invalid number for -p: \"12x\"\n"},
      {{"--step="}, "invalid number for --step: \"\"\n"},
      {{"--pid", "99999999999"}, "invalid number for --pid: \"99999999999\"\n"},
      {{"--bogus"}, "unknown option: --bogus\n"},
      {{"--bogus=1"}, "unknown option: --bogus\n"},
      {{"-x"}, "unknown option: -x\n"},
      {{"-ux"}, "unknown option: -x\n"},
      {{"--Uninstall"}, "unknown option: --Uninstall\n"},
      {{"--locale"}, "missing value for --locale\n"},
      {{"-u", "-l"}, "missing value for -l\n"},
      {{"--help=yes"}, "option --help does not take a value\n"},
      // The parse error wins over --help and --version, which are looked at afterwards.
      {{"--help", "--version", "--pid", "x"}, "invalid number for --pid: \"x\"\n"},
  };
  for (const auto& c : cases) {
    ParseRun run = parse(c.args);
    // Has to be an ASSERT: the std::get calls below would throw on a record.
    ASSERT_TRUE(std::holds_alternative<Exit>(run.outcome)) << c.message;
    EXPECT_EQ(std::get<Exit>(run.outcome).code, 1) << c.message;
    EXPECT_EQ(run.err, c.message + Usage("tolvar-setup.exe")) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
  }
}

TEST(ParseArgs, HelpAndVersion) {
  ParseRun version = parse({"--version"});
  // Version goes to the normal output and help to the error stream, though both end with code 0.
  EXPECT_EQ(std::get<Exit>(version.outcome), Exit{0});
  EXPECT_EQ(version.out, "1.4.10.2414\n");
  EXPECT_EQ(version.err, "");

  // Help wins over version, given separately or grouped, and over an action.
  for (auto args : {std::vector<std::string>{"--help"}, {"-v", "-h"}, {"-hv"}, {"-u", "--help"}}) {
    ParseRun help = parse(args);
    ASSERT_TRUE(std::holds_alternative<Exit>(help.outcome));
    EXPECT_EQ(std::get<Exit>(help.outcome), Exit{0});
    EXPECT_EQ(help.err, Usage("tolvar-setup.exe"));
    EXPECT_EQ(help.out, "");
  }
}

TEST(Usage, ListsEveryOptionInOrderWithItsHelp) {
  std::string usage = Usage("/opt/x/tolvar-setup");
  EXPECT_THAT(usage, StartsWith("Usage: tolvar-setup [options]\n"));
  const std::vector<std::string> heads = {
      " -h, --help ", " -v, --version ", " -c, --incomplete ", " -d, --datetime=value ",
      " -l, --locale=value ", " -i, --install-folder=value ", " -f, --force=value ",
      " -C, --channel=value ", " -D, --distribution=value ", " -o, --owner=value ",
      " -p, --pid=number ", " -n, --ownerName=value ", " -e, --no-after-install ",
      " -K, --package=value ", " -J, --script=value ", " -U, --url=value ", " -r, --restore ",
      " -s, --step=number ", " -t, --terminate=value ", " -u, --uninstall ", " -F, --server ",
      " -O, --silence ", " -T, --updateConfig=value ", " -A, --extra-args=value "};
  size_t last = 0;
  // The blanks around each head keep it from matching inside a longer word. Starting from 0 works
  // because the text opens with the usage line, so even the first head lies further in.
  for (const auto& head : heads) {
    size_t at = usage.find(head);
    ASSERT_NE(at, std::string::npos) << head;
    EXPECT_GT(at, last) << head;
    last = at;
  }
  EXPECT_THAT(usage, HasSubstr("shows version information\n"));
  EXPECT_THAT(usage, HasSubstr("Cannot be used without --uninstall\n"));
  // The extra-args help keeps its line break, continued under the help column.
  EXPECT_THAT(usage, HasSubstr("Current extra arguments are:\n"));
  // The plus sign is a repeat of the blank before it, so any indentation passes; the dash belongs
  // to the text. The closing $ requires this line to be the last of the usage.
  EXPECT_THAT(usage, ::testing::ContainsRegex(
                         "\n +- combine-install: installs a combination given in the form "
                         "\\[version\\|release date\\]-\\[distribution\\]-\\[channel\\]\n$"));
}

// The first item is the program path, which can supply the marker by itself. An auto-update flag
// becomes an option and its value, so the list grows by one, and the scan must continue behind
// both. With --channel --channel x, the second --channel is used up as the value and x stays as it
// is.
TEST(MigrateLegacyArguments, Rewrites) {
  struct MigrationCase {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<MigrationCase> cases = {
      {{"p", "--fast-forward", "--uninstall"}, {"p", "", "--uninstall"}},
      {{"p", "--enableAutoUpdate", "-u"}, {"p", "--updateConfig", "AutoUpdateEnabled:true", "-u"}},
      {{"p", "--disableAutoUpdate"}, {"p", "--updateConfig", "AutoUpdateEnabled:false"}},
      {{"p", "--channel", "beta"}, {"p", "--channel", "beta"}},
      {{"C:/x/tolvar-boot/p", "--channel", "beta"},
       {"C:/x/tolvar-boot/p", "--updateConfig", "Channel:beta"}},
      // The marker may span two arguments once they are joined with a blank.
      {{"p", "x tolvar-boot", "--channel", "b"}, {"p", "x tolvar-boot", "--updateConfig", "Channel:b"}},
      // Without a following item the boot rewrite does not apply.
      {{"p", "tolvar-boot", "--channel"}, {"p", "tolvar-boot", "--channel"}},
      // Comparisons are exact and case-sensitive.
      {{"p", "--Fast-forward", "--enableautoupdate"}, {"p", "--Fast-forward", "--enableautoupdate"}},
      // A rewritten value is not itself rewritten again.
      {{"p", "tolvar-boot", "--channel", "--channel", "x"},
       {"p", "tolvar-boot", "--updateConfig", "Channel:--channel", "x"}},
      {{"p", "--enableAutoUpdate", "--disableAutoUpdate"},
       {"p", "--updateConfig", "AutoUpdateEnabled:true", "--updateConfig",
        "AutoUpdateEnabled:false"}},
  };
  for (auto c : cases) {
    // A copy, since the rewrite works in place and the failure message still prints the input.
    std::vector<std::string> args = c.in;
    migrateLegacyArguments(args);
    EXPECT_EQ(args, c.out) << ::testing::PrintToString(c.in);
  }
}

// The caller's own vector changes: code that reads it after parsing finds two arguments where one
// was passed, behind an untouched program path.
TEST(ParseArgs, ArgumentListIsRewrittenInPlace) {
  ParseRun run = parse({"--enableAutoUpdate"});
  EXPECT_EQ(run.args, (std::vector<std::string>{"C:/Program Files/Tolvar/tolvar-setup.exe",
                                                 "--updateConfig", "AutoUpdateEnabled:true"}));
}

// Written out here so that a change of wording fails the tests. It has no line break at the end,
// so several reports follow each other directly.
constexpr const char* kBadFormat =
    "extra argument '{}' is wrongly formatted. --extra-args value must have the form "
    "'[Arg1]:[Value1];[Arg2]:[Value2];...'";

// fmt::runtime moves the check of the format string to run time, where a mismatch would throw.
std::string badPiece(std::string_view piece) {
  return fmt::format(fmt::runtime(kBadFormat), piece);
}

// Pieces are split at semicolons and empty ones are skipped silently. A good piece has exactly one
// colon, with either side allowed to be empty: x: maps x to nothing, while k:v:w is refused. A
// later key replaces an earlier one, so a ends as 3, and a bad piece does not stop the ones after
// it.
TEST(ExtractExtraArguments, SplitsPiecesAndReportsBadOnes) {
  struct ExtraCase {
    std::string text;
    std::map<std::string, std::string> map;
    std::string out;
  };
  const std::vector<ExtraCase> cases = {
      {"", {}, ""},
      {";;", {}, ""},
      {"a:1;b:2;a:3", {{"a", "3"}, {"b", "2"}}, ""},
      {"combine-install:1.2.3-master-public;bad",
       {{"combine-install", "1.2.3-master-public"}},
       badPiece("bad")},
      {"k:v:w;x:", {{"x", ""}}, badPiece("k:v:w")},
      {":v;a", {{"", "v"}}, badPiece("a")},
      {"one;two", {}, badPiece("one") + badPiece("two")},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(extractExtraArguments(c.text, out), c.map) << c.text;
    EXPECT_EQ(out.str(), c.out) << c.text;
  }
}

TEST(ParseExtraArguments, OnlyCombineInstallIsUsed) {
  Options base;
  // Makes the base differ from a default record, so a result built from scratch instead of from
  // the base would fail.
  base.Locale = "de-ch";
  // Keys are matched case-sensitively, and unknown ones are passed over without an error.
  Options o = parseExtraArguments({{"Combine-Install", "x"}, {"other", "y"}}, base);
  EXPECT_EQ(o, base);
  o = parseExtraArguments({{"combine-install", "2024-01-01-master-public"}}, base);
  EXPECT_EQ(o.CombineInstall, "2024-01-01-master-public");
  EXPECT_EQ(o.Locale, "de-ch");
}

TEST(ParseArgs, ExtraArgumentsFillCombineInstallAndReportBadPieces) {
  ParseRun run = parse({"--extra-args", "combine-install:1.2.3-master-public;bad", "-u"});
  Options o = parsedOptions(run);
  EXPECT_EQ(o.CombineInstall, "1.2.3-master-public");
  EXPECT_EQ(o.Action, Action::Uninstall);
  // A bad piece is reported on the normal output and does not fail the run: the good piece and the
  // later -u still count.
  EXPECT_EQ(run.out, badPiece("bad"));
  EXPECT_EQ(run.err, "");

  // Extra arguments are read before --version ends the run.
  ParseRun version = parse({"-A", "x", "--version"});
  // The version follows the report on the same line, as the report brings no line break.
  EXPECT_EQ(version.out, badPiece("x") + "1.4.10.2414\n");
}

}  // namespace
}  // namespace tolvar::options
