// The image tool's exit codes, start failures and version query, with stand-in tools that exit
// with a chosen code and standard error.
#include <gtest/gtest.h>

#include "common/deployment/package.h"
#include "common/deployment/wim_tool.h"
#include "common/localization/localization.h"
#include "common/utils/text.h"
#include "package/package_fixture.h"

namespace tolvar::deployment {
namespace {

using localization::IsStratockErrorCode;
using localization::Localization;

// Each row runs the handler directly with an exit code and the text the tool left on standard
// error. Both count: code 50 with "error 80070005" becomes an access denied error, while the same
// code with "read failed" stays a corrupted image with an I/O error.
TEST(WimToolExitCodes, EachCodeGivesItsError) {
  struct Case {
    int code;
    std::string standardError;
    std::string expected;  // empty: success
  };
  // The full message is compared, so the rows also fix where standard error is quoted. Codes 50
  // and 52 append it, leaving a bare "Stderr: " when it is empty, while code 43 drops the "x" it
  // was given. A code without a meaning of its own, such as 12 or 49, gives only the general
  // "returned code" message.
  const std::vector<Case> cases = {
      {0, "", ""},
      {13, "", "corrupted WIM image: corrupted wim file (13)"},
      {31, "", "corrupted WIM image: corrupted wim file (31)"},
      {12, "", "wimlib-imagex returned code 12"},
      {32, "", "wimlib-imagex returned code 32"},
      {35, "Permission denied: access", "access denied WIM image: Permission denied: access"},
      {50, "error 80070005", "access denied WIM image: error 80070005"},
      {72, "status c0000043", "access denied WIM image: status c0000043"},
      {50, "read failed", "corrupted WIM image: I/O error (50). Stderr: read failed"},
      {52, "", "corrupted WIM image: I/O error (52). Stderr: "},
      {36, "", "corrupted WIM image: metadata not found (36)"},
      {43, "x", "corrupted WIM image: file does not begin with the wim identifier (43)"},
      {65, "", "corrupted WIM image: unexpected end of file (65)"},
      {66, "", "corrupted WIM image: unicode string unrecognized (66)"},
      {84, "", "corrupted WIM image: wim is incomplete (84)"},
      {49, "", "wimlib-imagex returned code 49"},
      {1, "", "wimlib-imagex returned code 1"},
  };
  for (const Case& c : cases) {
    Status status = handleWimImageLibExitCode(c.code, c.standardError);
    if (c.expected.empty()) {
      EXPECT_TRUE(status) << c.code;
    } else {
      // A success has no error to read, so an unexpected one ends the test here instead of
      // reaching the message check.
      ASSERT_FALSE(status) << c.code;
      EXPECT_EQ(status.error().message(), c.expected) << c.code;
    }
  }
  // The table checks wording only. These two lines check that the predicates recognise the errors
  // which the handler builds.
  EXPECT_TRUE(isCorruptedWimImage(handleWimImageLibExitCode(43, "").error()));
  EXPECT_TRUE(isAccessDeniedWimImage(handleWimImageLibExitCode(50, "80070005").error()));
}

TEST(WimToolErrors, ZstAndSpawnFailures) {
  localization::InitializeLocalizedTexts("en-us");
  // On Windows, system code 112 means a full disk. It sits inside a path error, so the translation
  // has to work on the wrapped form and still come out as the localized lack of space.
  Error full = Error::PathError("write", "/x.wim.tmp", Error::OS(112, "There is not enough space on the disk."));
  EXPECT_TRUE(IsStratockErrorCode(handleZstError(full), Localization::NotEnoughSpace));
  // An error that carries no system code is put down to the compressed data, with its own text
  // kept after the prefix.
  EXPECT_EQ(handleZstError(Error("Unknown frame descriptor")).message(),
            "corrupted ZST file: Unknown frame descriptor");

  // Windows codes 2 and 193 mean that the program is absent or is not a valid executable. Both say
  // the tool itself is unusable, unlike code 5, where access was refused.
  Error missing = Error::PathError("exec", "/t/wimlib-imagex.exe", Error::OS(2, "The system cannot find the file specified."));
  Error invalid = Error::PathError("exec", "/t/wimlib-imagex.exe", Error::OS(193, "not a valid Win32 application."));
  Error denied = Error::PathError("exec", "/t/wimlib-imagex.exe", Error::OS(5, "Access is denied."));
  for (const Error& error : {missing, invalid}) {
    Error translated = handleSpawnError("wimlib-imagex", error);
    EXPECT_TRUE(isWimToolError(translated));
    // The translated error remembers which tool failed, while its message stays that of the
    // original error, path included.
    EXPECT_EQ(WimToolErrorName(translated), "wimlib-imagex");
    EXPECT_EQ(translated.message(), error.message());
  }
  Error other = handleSpawnError("wimlib-imagex", denied);
  EXPECT_FALSE(isWimToolError(other));
  // Any other start failure is reduced to its system error: "exec" and the path are gone, and the
  // code follows in brackets.
  EXPECT_EQ(other.message(), "Access is denied. (5)");
}

TEST_F(PackageTest, AccessDeniedFromTheToolMeansAnAntivirusIsBlocking) {
  InstallScriptTool("echo 'ERROR: open failed 80070005' >&2; exit 50");
  // The file holds no real image, yet the package is expected to open. The failures under test
  // therefore come from the later calls that run the tool.
  WriteFile(DownloadedSourceFolder() + "/p.wim", "image");
  auto package = OpenPackage(DownloadedSourceFolder() + "/p.wim", logger_);
  ASSERT_TRUE(package);
  const std::string destination = root_ + "/dest";
  Status extracted = package->Extract(destination, true, {}, logger_);
  ASSERT_FALSE(extracted);
  // The caller gets the localized antivirus error, while the tool's own words survive only in the
  // log line checked next. Both have to be kept for a failure to be traceable.
  EXPECT_TRUE(IsStratockErrorCode(extracted.error(), Localization::AntivirusBlocking));
  EXPECT_TRUE(LoggedPrefix(fmt::format(
      "access denied when extracting package at {} to {}: access denied WIM image: ERROR: open failed 80070005",
      DownloadedSourceFolder() + "/p.wim", destination)));

  auto file = package->ExtractFile("stratock/meta/install.json", true, {}, logger_);
  ASSERT_FALSE(file);
  EXPECT_TRUE(IsStratockErrorCode(file.error(), Localization::AntivirusBlocking));
  EXPECT_TRUE(LoggedPrefix("access denied when extracting package file at stratock/meta/install.json"));

  // Access denied fails the check as well. A corrupted image, by contrast, only makes the check be
  // skipped, as the next test shows.
  Status checked = package->CheckDestinationContent(destination, true, {}, logger_);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(IsStratockErrorCode(checked.error(), Localization::AntivirusBlocking));
  EXPECT_TRUE(LoggedPrefix("access denied when checking extract destination: "));
}

TEST_F(PackageTest, ToolCodesWithoutRecoveryAreReturned) {
  WriteFile(DownloadedSourceFolder() + "/p.wim", "image");
  auto package = OpenPackage(DownloadedSourceFolder() + "/p.wim", logger_);
  ASSERT_TRUE(package);

  // 49 from "apply" is an ordinary code (only "extract" reads it as a missing entry).
  InstallScriptTool("echo 'no such path' >&2; exit 49");
  Status applied = package->Extract(root_ + "/dest", true, {}, logger_);
  ASSERT_FALSE(applied);
  // The tool's "no such path" does not appear in the returned message. The failure is passed on
  // unchanged and not turned into a localized error.
  EXPECT_EQ(applied.error().message(), "wimlib-imagex returned code 49");
  EXPECT_TRUE(Logged(fmt::format("could not extract package at {} to {}",
                                 DownloadedSourceFolder() + "/p.wim", root_ + "/dest")));

  // A corrupted image found while checking skips the check.
  InstallScriptTool("exit 43");
  // The call succeeds although the tool exited with 43, so the warning in the log is the only
  // trace of the damaged image.
  EXPECT_TRUE(package->CheckDestinationContent(root_ + "/dest", true, {}, logger_));
  EXPECT_TRUE(LoggedPrefix("Detected corrupted WIM image while checking extract destination, ignoring "
                           "check: corrupted WIM image: file does not begin with the wim identifier (43)"));
}

// The listing is read as it comes: whatever pieces the tool's output arrives in, the entries
// are those of the whole output with its line ends normalised, split at line feeds.
TEST_F(PackageTest, ListingGivesTheNormalisedLinesWhateverPiecesTheOutputComesIn) {
  const std::string output = root_ + "/listing.bin";
  // The samples mix line feeds, carriage returns and both orders of the pair, also doubled and at
  // the very end, where a reader working piece by piece must remember the previous character.
  for (std::string text : {"\\a\n\\b\n", "\\a\r\n\\b\r\n", "\\a\n\r\\b", "x\n\r\ny",
                           "\r\n\r\n", "a\r\rb\r", "\n\r\n\r"}) {
    WriteFile(output, text);
    std::vector<std::string> expected;
    const std::string normalised = utils::NormalizeNewLines(text);
    // The text after the last line feed is an entry too, even when empty. "\a\n\b\n" has six
    // characters and gives "\a", "\b" and "", the last one from start 6, which equals the length
    // and is still valid for substr.
    for (size_t start = 0;;) {
      const size_t end = normalised.find('\n', start);
      expected.push_back(normalised.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Every place where the output may be cut in two.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      // head writes the first bytes and tail the rest, counting from 1, hence cut + 1. For
      // "\a\r\n\b\r\n" and a cut of 3, the first piece ends in the carriage return and the second
      // begins with its line feed. The pause keeps the two writes apart; without it they could
      // arrive as one piece.
      InstallScriptTool(fmt::format("head -c {0} '{1}'; sleep 0.02; tail -c +{2} '{1}'", cut,
                                    output, cut + 1));
      auto entries = listWimImageEntries(root_ + "/p.wim", true, {}, logger_);
      ASSERT_TRUE(entries) << entries.error().message();
      EXPECT_EQ(*entries, expected) << ::testing::PrintToString(text) << " cut at " << cut;
    }
  }
}

TEST_F(PackageTest, ToolVersionIsReadFromItsOutput) {
  auto args = getWimToolVersionArgs("wimlib-imagex");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->argument, "--version");
  InstallRealTool();
  auto real = getWimToolVersion(ToolPath(), args->argument, args->pattern, logger_);
  ASSERT_TRUE(real) << real.error().message();
  // "wimlib-imagex " is 14 characters long, so the version starts at index 14 of the real output.
  // The expected text comes from running the host's tool, which avoids tying the test to one
  // version.
  EXPECT_EQ(*real, RunHost("wimlib-imagex", {"--version"}).substr(14, real->size()));

  auto patch = getWimToolVersionArgs("hpatchz-win-x64");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->argument, "-v");
  EXPECT_EQ(getWimToolVersionArgs("zip").error().message(), "wim tool is not recognized");

  // Output that names two versions is an error instead of yielding the first one. The message
  // quotes the output whole, including the line feed that echo adds.
  InstallScriptTool("echo 'wimlib-imagex 1.2 (using a) wimlib-imagex 1.3 (using b)'");
  EXPECT_EQ(getWimToolVersion(ToolPath(), args->argument, args->pattern, logger_).error().message(),
            "could not recognize version is stdout wimlib-imagex 1.2 (using a) wimlib-imagex 1.3 "
            "(using b)\n");
  // The tool prints nothing here either, yet the exit code is what gets reported, not unrecognised
  // output.
  InstallScriptTool("exit 3");
  EXPECT_EQ(getWimToolVersion(ToolPath(), args->argument, args->pattern, logger_).error().message(),
            "wim tool exited with code 3");
}

}  // namespace
}  // namespace tolvar::deployment
