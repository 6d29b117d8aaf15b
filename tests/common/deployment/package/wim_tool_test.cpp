// The image tool's exit codes, start failures and version query, with stand-in tools that exit
// with a chosen code and standard error.
#include <gtest/gtest.h>

#include "common/deployment/package.h"
#include "common/deployment/wim_tool.h"
#include "common/localization/localization.h"
#include "base/utf16.h"
#include "common/utils/text.h"
#include "package/package_fixture.h"
#include "platform/process.h"

namespace tolvar::deployment {
namespace {

using localization::IsStratockErrorCode;
using localization::Localization;

// Calls the translation of exit codes directly, without running a tool. The code alone does not
// decide the error: for some codes the words on standard error choose between access denied, a
// full disk and a corrupted image.
TEST(WimToolExitCodes, EachCodeGivesItsError) {
  localization::InitializeLocalizedTexts("en-us");
  struct Case {
    int code;
    std::string standardError;
    std::string expected;  // empty: success
  };
  // The pairs 12 and 13, and 31 and 32, sit on either side of where the answer changes. Code 50
  // appears with several outcomes: with 80070005 in its words it is access denied, otherwise a
  // corrupted image with an I/O error. Code 43 gives its fixed text and drops the "x". For code 68
  // the bracketed error line is kept while the warning and the closing "Exiting" lines are left
  // out; code 2 has no such line, so its whole text is joined into one.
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
      // The tool's line ends and the carriage returns before its messages are not its words.
      {50, "\r[ERROR] read failed\r\n", "corrupted WIM image: I/O error (50). Stderr: [ERROR] read failed"},
      {52, "", "corrupted WIM image: I/O error (52). Stderr: "},
      {36, "", "corrupted WIM image: metadata not found (36)"},
      {43, "x", "corrupted WIM image: file does not begin with the wim identifier (43)"},
      {65, "", "corrupted WIM image: unexpected end of file (65)"},
      {66, "", "corrupted WIM image: unicode string unrecognized (66)"},
      {84, "", "corrupted WIM image: wim is incomplete (84)"},
      {49, "", "wimlib-imagex returned code 49"},
      {1, "", "wimlib-imagex returned code 1"},
      // The tool's own account of the failure: its error lines, else all it said.
      {68,
       "[WARNING] Ignoring reparse data of 1 files\r\n\r[ERROR] Requested UNIX metadata "
       "extraction, but extraction backend does not support it!\r\nERROR: Exiting with error "
       "code 68:\r\n       The requested operation is unsupported.\r\n",
       "wimlib-imagex returned code 68: [ERROR] Requested UNIX metadata extraction, but "
       "extraction backend does not support it!"},
      {2, "ERROR: Unrecognized command\n  try --help\n",
       "wimlib-imagex returned code 2: ERROR: Unrecognized command try --help"},
  };
  for (const Case& c : cases) {
    Status status = handleWimImageLibExitCode(c.code, c.standardError);
    if (c.expected.empty()) {
      EXPECT_TRUE(status) << c.code;
    } else {
      ASSERT_FALSE(status) << c.code;
      // The whole message is compared, so a change of wording or spacing fails here as well as a
      // wrong classification.
      EXPECT_EQ(status.error().message(), c.expected) << c.code;
    }
  }
  // A disk that filled up, in the words of this platform's tool and of Windows' tool, is the
  // full disk, not a damaged image to make again.
  for (auto [code, words] : std::vector<std::pair<int, std::string>>{
           {72, "[ERROR] Error writing data to \"/p/S-1/a.dll\": No space left on device"},
           {72, "[ERROR] Can't write data to \"\\\\?\\C:\\p\\a.dll\" (status=c000007f): There is not "
                "enough space on the disk.\r\n"},
           {37, "[ERROR] Can't create directory \"x\" (err=112): There is not enough space on the disk."}}) {
    // Code 72 was access denied in the table above when its words held c0000043. Here the same
    // code means a full disk, so the words must be looked at before the code is given a general
    // meaning.
    Status status = handleWimImageLibExitCode(code, words);
    ASSERT_FALSE(status) << words;
    EXPECT_TRUE(IsStratockErrorCode(status.error(), Localization::NotEnoughSpace)) << status.error().message();
  }
  // These predicates must recognise the errors the translation returns. The second uses code 50,
  // which without the access code in its words would be a corrupted image.
  EXPECT_TRUE(isCorruptedWimImage(handleWimImageLibExitCode(43, "").error()));
  EXPECT_TRUE(isAccessDeniedWimImage(handleWimImageLibExitCode(50, "80070005").error()));
}

TEST(WimToolErrors, ZstAndSpawnFailures) {
  localization::InitializeLocalizedTexts("en-us");
  // The system's code 112 sits inside an error that adds the operation and the path, so the
  // translation has to look through that wrapper to find the full disk.
  Error full = Error::PathError("write", "/x.wim.tmp", Error::OS(112, "There is not enough space on the disk."));
  EXPECT_TRUE(IsStratockErrorCode(handleZstError(full), Localization::NotEnoughSpace));
  // Any other failure reported here, such as this one from the decoder, is taken as damage to the
  // compressed file and keeps its text after the prefix.
  EXPECT_EQ(handleZstError(Error("Unknown frame descriptor")).message(),
            "corrupted ZST file: Unknown frame descriptor");

  Error missing = Error::PathError("exec", "/t/wimlib-imagex.exe", Error::OS(2, "The system cannot find the file specified."));
  Error invalid = Error::PathError("exec", "/t/wimlib-imagex.exe", Error::OS(193, "not a valid Win32 application."));
  Error denied = Error::PathError("exec", "/t/wimlib-imagex.exe", Error::OS(5, "Access is denied."));
  // Codes 2 and 193 mean the program is not there or cannot be run as one. The translated error
  // keeps the full message, path included, and additionally carries the tool's name.
  for (const Error& error : {missing, invalid}) {
    Error translated = handleSpawnError("wimlib-imagex", error);
    EXPECT_TRUE(isWimToolError(translated));
    EXPECT_EQ(WimToolErrorName(translated), "wimlib-imagex");
    EXPECT_EQ(translated.message(), error.message());
  }
  // Access denied at start is not marked as a tool error. Its message is reduced to the system's
  // text with the code in parentheses, without the operation and the path.
  Error other = handleSpawnError("wimlib-imagex", denied);
  EXPECT_FALSE(isWimToolError(other));
  EXPECT_EQ(other.message(), "Access is denied. (5)");
}

// One cause, three operations: applying the image, reading one entry and checking the destination
// must all report it as an antivirus blocking, each with a log line of its own.
TEST_F(PackageTest, AccessDeniedFromTheToolMeansAnAntivirusIsBlocking) {
  // The script ignores its arguments, so whichever command an operation runs first fails this way.
  // Code 50 alone would mean a corrupted image; 80070005 in the words makes it access denied.
  InstallScriptTool("echo 'ERROR: open failed 80070005' >&2; exit 50");
  WriteFile(DownloadedSourceFolder() + "/p.wim", "image");
  auto package = OpenPackage(DownloadedSourceFolder() + "/p.wim", logger_);
  ASSERT_TRUE(package);
  const std::string destination = root_ + "/dest";
  Status extracted = package->Extract(destination, true, {}, logger_);
  ASSERT_FALSE(extracted);
  EXPECT_TRUE(IsStratockErrorCode(extracted.error(), Localization::AntivirusBlocking));
  EXPECT_TRUE(LoggedPrefix(fmt::format(
      "access denied when extracting package at {} to {}: access denied WIM image: ERROR: open failed 80070005",
      DownloadedSourceFolder() + "/p.wim", destination)));

  auto file = package->ExtractFile("stratock/meta/install.json", true, {}, logger_);
  ASSERT_FALSE(file);
  EXPECT_TRUE(IsStratockErrorCode(file.error(), Localization::AntivirusBlocking));
  EXPECT_TRUE(LoggedPrefix("access denied when extracting package file at stratock/meta/install.json"));

  // Unlike a corrupted image, which makes this check pass with a log line, access denied makes it
  // fail.
  Status checked = package->CheckDestinationContent(destination, true, {}, logger_);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(IsStratockErrorCode(checked.error(), Localization::AntivirusBlocking));
  EXPECT_TRUE(LoggedPrefix("access denied when checking extract destination: "));
}

TEST_F(PackageTest, ToolCodesWithoutRecoveryAreReturned) {
  WriteFile(DownloadedSourceFolder() + "/p.wim", "image");
  // The package is opened before a tool is installed: opening does not run one, and each operation
  // below uses the tool in place at that moment.
  auto package = OpenPackage(DownloadedSourceFolder() + "/p.wim", logger_);
  ASSERT_TRUE(package);

  // 49 from "apply" is an ordinary code (only "extract" reads it as a missing entry); the
  // tool's words name the cause.
  InstallScriptTool("[ \"$1\" = dir ] && exit 0; echo 'no such path' >&2; exit 49");
  Status applied = package->Extract(root_ + "/dest", true, {}, logger_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "wimlib-imagex returned code 49: no such path");
  // The tool's words go both into the returned error and, separately, into the log.
  EXPECT_TRUE(Logged("wimlib-imagex log: no such path"));
  EXPECT_TRUE(Logged(fmt::format("could not extract package at {} to {}",
                                 DownloadedSourceFolder() + "/p.wim", root_ + "/dest")));

  // A corrupted image found while checking skips the check.
  InstallScriptTool("exit 43");
  EXPECT_TRUE(package->CheckDestinationContent(root_ + "/dest", true, {}, logger_));
  EXPECT_TRUE(LoggedPrefix("Detected corrupted WIM image while checking extract destination, ignoring "
                           "check: corrupted WIM image: file does not begin with the wim identifier (43)"));
}

// A support engineer reruns what the log shows: the apply's line, paths with blanks and
// quotes included, is the command that ran, and run as it stands it applies the image again.
TEST_F(PackageTest, TheLoggedCommandLineIsTheOneRunAndRunsAsItStands) {
  InstallRealTool();
  const std::string package = CopyPackage(fixtures().package, "suite.wim.zst");
  auto opened = OpenPackage(package, logger_);
  ASSERT_TRUE(opened);
  // A blank, a single quote and a double quote together: quoting that handles only one kind of
  // quote would break the line when a shell reads it.
  const std::string destination = root_ + "/dest it's \"here\"";
  ASSERT_TRUE(opened->Extract(destination, true, {}, logger_));
  // Keeps the part after the log's prefix, which is the command line itself. The other runs, such
  // as the listing, are passed over by looking for "apply" as a separate word.
  std::string applyLine;
  for (const auto& line : LogLines()) {
    if (line.starts_with("launching wim tool ") && line.find(" apply ") != std::string::npos) {
      applyLine = line.substr(std::string("launching wim tool ").size());
    }
  }
  EXPECT_EQ(applyLine, platform::FormatCommandLine(ToolPath(), {"apply", DownloadedSourceFolder() + "/suite.wim",
                                                                destination, "--no-acls", "--unix-data"}));
  // The folder is emptied first, so the files found afterwards can come only from the rerun.
  fs::remove_all(destination);
  fs::create_directories(destination);
  // The shell parses the line again, so this tests that the quoting is real shell syntax and not
  // just readable.
  RunHost("/bin/sh", {"-c", applyLine});
  EXPECT_EQ(ReadFile(destination + "/docs/café.txt"), "menu\n");
  // The execute permission comes from the UNIX data in the image, so it shows that the options on
  // the logged line took effect too.
  EXPECT_NE(fs::status(destination + "/ledger/ledger.exe").permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

// What the tool says when it succeeds is logged; an entry it left out (it only warns) fails
// the apply with the entry and the tool's reason.
TEST_F(PackageTest, TheToolsWarningsAreLoggedAndAnEntryLeftOutFailsTheApply) {
  WriteFile(DownloadedSourceFolder() + "/p.wim", "image");
  auto package = OpenPackage(DownloadedSourceFolder() + "/p.wim", logger_);
  ASSERT_TRUE(package);
  // The listing exits before printing anything. Other commands print a harmless warning on
  // standard error and "{}" on standard output, which serves as the content of the entry read
  // below; "apply" adds the line about the entry left out. That line goes through printf's %s
  // because some shells' echo would turn the "\a" in it into a control character. The exit code is
  // 0 throughout.
  InstallScriptTool(R"([ "$1" = dir ] && exit 0
echo '[WARNING] Ignoring UNIX metadata of 8 files' >&2
[ "$1" = apply ] && printf '%s\n' '[WARNING] Not extracting "\a:b.txt": has an invalid filename that is not supported on this platform' >&2
echo '{}'
exit 0)");
  Status applied = package->Extract(root_ + "/dest", true, {}, logger_);
  ASSERT_FALSE(applied);
  // The exit code says success, so the failure is taken from the warning's words: the entry as the
  // tool wrote it, then the reason.
  EXPECT_EQ(applied.error().message(),
            "wimlib-imagex did not extract \"\\a:b.txt\": has an invalid filename that is not "
            "supported on this platform");
  // The same harmless warning does not fail the reading of an entry, whose content comes from
  // standard output.
  auto content = package->ExtractFile("stratock/meta/install.json", true, {}, logger_);
  ASSERT_TRUE(content) << content.error().message();
  int warnings = 0;
  for (const auto& line : LogLines()) warnings += line == "wimlib-imagex log: [WARNING] Ignoring UNIX metadata of 8 files";
  // One from the apply and one from reading the entry. The listing prints none, and a second run
  // of either command would raise the count.
  EXPECT_EQ(warnings, 2);
}

// A disk that fills during the apply is named; the image is not taken for a damaged one, so
// it is neither deleted nor decompressed again.
TEST_F(PackageTest, ADiskThatFillsDuringTheApplyIsNamedAndTheImageKept) {
  const std::string package = CopyPackage(fixtures().package, "suite.wim.zst");
  const std::string wim = DownloadedSourceFolder() + "/suite.wim";
  // Both forms now lie side by side, which is the very situation in which a corrupted image would
  // be deleted and made again. Only then does the image's survival below show anything.
  RunHost("zstd", {"-q", "-d", package, "-o", wim});
  InstallScriptTool(R"([ "$1" = dir ] && exit 0
echo '[ERROR] Error writing data to "/p/S-1/a.dll": No space left on device' >&2; exit 72)");
  auto opened = OpenPackage(package, logger_);
  ASSERT_TRUE(opened);
  Status applied = opened->Extract(root_ + "/dest", true, {}, logger_);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(IsStratockErrorCode(applied.error(), Localization::NotEnoughSpace)) << applied.error().message();
  EXPECT_TRUE(fs::exists(wim));
  // These two log lines mark the start of a recovery, so their absence shows that none was tried,
  // even if an image is still there at the end.
  EXPECT_FALSE(LoggedPrefix("Detected corrupted wim image"));
  EXPECT_FALSE(LoggedPrefix("Package is compressed"));
}

TEST(WimToolOutput, ListingTextIsReadInThePlatformsEncoding) {
  using platform::ProgramTextEncoding;
  // UTF-8 output passes through unchanged.
  EXPECT_EQ(decodeWimToolText("/caf\xC3\xA9", ProgramTextEncoding::kUtf8), "/café");
  // Windows' tool: one byte a character up to U+00FF (0x80-0x9F are not Windows-1252 there).
  EXPECT_EQ(decodeWimToolText("\\caf\xE9 \x80\xFF", ProgramTextEncoding::kLatin1Cut),
            "\\café \xC2\x80\xC3\xBF");
}

TEST(WimToolOutput, ImageCountsAreReadFromTheImagesDescription) {
  // Builds the bytes of a UTF-16 file: the byte order mark FF FE, then each unit with its low byte
  // first. The length 2 is given so that exactly the two mark bytes are taken.
  auto utf16 = [](std::string_view text) {
    std::string out("\xFF\xFE", 2);
    for (char16_t unit : Utf8ToUtf16(text)) {
      out.push_back(static_cast<char>(unit & 0xFF));
      out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
  };
  struct Case {
    std::string xml;
    uint64_t folders, files;  // 0, 0: refused
  };
  // The second description lists image 2 first, so its 9s must be passed over for INDEX 1. It also
  // uses single quotes, blanks around a number, the counts in the other order, and an escaped
  // DIRCOUNT in a description that is text and not an element. The refused ones are an IMAGES
  // element that merely starts like IMAGE, a missing file count, a negative count and an empty
  // text.
  for (const Case& c : std::vector<Case>{
           {"<WIM><IMAGE INDEX=\"1\"><NAME>日本</NAME><DIRCOUNT>4</DIRCOUNT><FILECOUNT>5</FILECOUNT>"
            "</IMAGE><TOTALBYTES>1880</TOTALBYTES></WIM>", 4, 5},
           {"<WIM>\r\n  <IMAGE INDEX='2'><DIRCOUNT>9</DIRCOUNT><FILECOUNT>9</FILECOUNT></IMAGE>\r\n"
            "  <IMAGE INDEX='1'>\r\n    <DESCRIPTION>&lt;DIRCOUNT&gt;7</DESCRIPTION>\r\n"
            "    <FILECOUNT> 100000 </FILECOUNT>\r\n    <DIRCOUNT>101</DIRCOUNT>\r\n  </IMAGE>\r\n</WIM>",
            101, 100000},
           {"<WIM><IMAGES INDEX=\"1\"><DIRCOUNT>1</DIRCOUNT><FILECOUNT>1</FILECOUNT></IMAGES></WIM>", 0, 0},
           {"<WIM><IMAGE INDEX=\"1\"><DIRCOUNT>4</DIRCOUNT></IMAGE></WIM>", 0, 0},
           {"<WIM><IMAGE INDEX=\"1\"><DIRCOUNT>-4</DIRCOUNT><FILECOUNT>5</FILECOUNT></IMAGE></WIM>", 0, 0},
           {"", 0, 0},
       }) {
    auto counts = parseWimImageCounts(utf16(c.xml));
    // A real image has at least its root folder, so a folder count of 0 is free to mark the
    // refused cases.
    if (c.folders == 0) {
      ASSERT_FALSE(counts) << c.xml;
      // The kind of error matters: the content check is skipped for a corrupted image.
      EXPECT_TRUE(isCorruptedWimImage(counts.error())) << counts.error().message();
    } else {
      ASSERT_TRUE(counts) << c.xml << ": " << counts.error().message();
      EXPECT_EQ(counts->folders, c.folders) << c.xml;
      EXPECT_EQ(counts->files, c.files) << c.xml;
    }
  }
}

// The listing is read as it comes: whatever pieces the tool's output arrives in, the entries
// are those of the whole output with its line ends normalised, split at line feeds.
TEST_F(PackageTest, ListingGivesTheNormalisedLinesWhateverPiecesTheOutputComesIn) {
  const std::string output = root_ + "/listing.bin";
  // Mixes both line ends with stray, doubled and trailing carriage returns. The hard cuts fall
  // beside a carriage return, where the reader cannot yet know whether a line feed follows.
  for (std::string text : {"\\a\n\\b\n", "\\a\r\n\\b\r\n", "\\a\n\r\\b", "x\n\r\ny",
                           "\r\n\r\n", "a\r\rb\r", "\n\r\n\r"}) {
    WriteFile(output, text);
    std::vector<std::string> expected;
    const std::string normalised = utils::NormalizeNewLines(text);
    // Splits at line feeds and keeps empty pieces, so a text that ends in a line feed gives a
    // last, empty entry. On the last round end is npos; the length then runs past the text and
    // substr stops at its end.
    for (size_t start = 0;;) {
      const size_t end = normalised.find('\n', start);
      expected.push_back(normalised.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Every place where the output may be cut in two.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      // tail counts bytes from 1, so with a cut of 3 head gives bytes 1 to 3 and tail starts at
      // byte 4. The short sleep makes the two parts likely to arrive in separate reads. Cuts at 0
      // and at the full size leave one part empty.
      InstallScriptTool(fmt::format("head -c {0} '{1}'; sleep 0.02; tail -c +{2} '{1}'", cut,
                                    output, cut + 1));
      auto entries = listWimImageEntries(root_ + "/p.wim", true, {}, logger_);
      ASSERT_TRUE(entries) << entries.error().message();
      EXPECT_EQ(*entries, expected) << ::testing::PrintToString(text) << " cut at " << cut;
    }
  }
}

TEST_F(PackageTest, ToolVersionIsReadFromItsOutput) {
  // The query is driven by two values chosen by the tool's name: the argument to run it with and
  // the pattern that finds the version in its output.
  auto args = getWimToolVersionArgs("wimlib-imagex");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->argument, "--version");
  InstallRealTool();
  auto real = getWimToolVersion(ToolPath(), args->argument, args->pattern, logger_);
  ASSERT_TRUE(real) << real.error().message();
  // "wimlib-imagex " is 14 characters long, so the comparison starts right after the name and
  // covers as many characters as the version that was read.
  EXPECT_EQ(*real, RunHost("wimlib-imagex", {"--version"}).substr(14, real->size()));

  auto patch = getWimToolVersionArgs("hpatchz-win-x64");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->argument, "-v");
  // A name that is not known is an error, so no argument is guessed for it.
  EXPECT_EQ(getWimToolVersionArgs("zip").error().message(), "wim tool is not recognized");

  // The text holds two versions. Picking one would be a guess, so the result is an error that
  // quotes the output whole, with the line feed echo adds.
  InstallScriptTool("echo 'wimlib-imagex 1.2 (using a) wimlib-imagex 1.3 (using b)'");
  EXPECT_EQ(getWimToolVersion(ToolPath(), args->argument, args->pattern, logger_).error().message(),
            "could not recognize version is stdout wimlib-imagex 1.2 (using a) wimlib-imagex 1.3 "
            "(using b)\n");
  // With a nonzero exit the code is reported, and not the missing version in the empty output.
  InstallScriptTool("exit 3");
  EXPECT_EQ(getWimToolVersion(ToolPath(), args->argument, args->pattern, logger_).error().message(),
            "wim tool exited with code 3");
}

}  // namespace
}  // namespace tolvar::deployment
