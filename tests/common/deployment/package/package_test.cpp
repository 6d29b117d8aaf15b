// Package checks, reading entries and deploying real packages with the real image tool.
#include <gtest/gtest.h>

#include "common/deployment/package.h"
#include "common/deployment/paths.h"
#include "common/localization/localization.h"
#include "common/model/model.h"
#include "package/package_fixture.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace tolvar::deployment {
namespace {

using localization::IsStratockErrorCode;
using localization::Localization;

// No file is created at these paths, so opening works from the name alone. Either spelling gives
// the same pair of paths, the compressed one being the uncompressed one plus ".zst", whatever the
// rest of the name holds.
TEST_F(PackageTest, OpenPackageNamesBothFormsAndRefusesOtherExtensions) {
  struct Case {
    std::string path, compressed, uncompressed;
  };
  for (const Case& c : std::vector<Case>{
           {"/d/suite.wim.zst", "/d/suite.wim.zst", "/d/suite.wim"},
           {"/d/suite.wim", "/d/suite.wim.zst", "/d/suite.wim"},
           {"/d/a@b@c.hpatch.zst", "/d/a@b@c.hpatch.zst", "/d/a@b@c.hpatch"},
           {"/d/a@b@c.hpatch", "/d/a@b@c.hpatch.zst", "/d/a@b@c.hpatch"},
       }) {
    auto package = OpenPackage(c.path, logger_);
    ASSERT_TRUE(package) << c.path << ": " << package.error().message();
    EXPECT_EQ(package->packageFilePath(), c.compressed);
    EXPECT_EQ(package->uncompressedPackageFilePath(), c.uncompressed);
  }
  // The extension is matched at the very end of the path and with its letter case: "suite.WIM" is
  // refused although "suite.wim" opens, and a ".part" after ".wim.zst" is enough to refuse.
  for (const std::string path : {"/d/suite.zip", "/d/suite.WIM", "/d/suite.wim.zst.part"}) {
    auto refused = OpenPackage(path, logger_);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message(), "package file path " + path + " must have a valid extension");
  }
}

// A format version that is above the supported one, or that this engine cannot read at all,
// is a format it does not know: refused as too new. A package naming no format is of the
// first one.
TEST_F(PackageTest, PackageFormatAboveTheSupportedOneOrUnreadableIsRefused) {
  struct Case {
    std::string version;
    bool accepted;
  };
  // The bound is the exact version 1.0.0, so even 1.0.1 is refused. The unreadable forms lack a
  // part, have one too many, or carry a prefix or a blank. In the last row 18446744073709551616 is
  // 2^64: a parser that let it wrap to 0 would read 1.0.0 and accept the package.
  for (const Case& c : std::vector<Case>{{"1.0.0", true},
                                         {"0.9.0", true},
                                         {"", true},
                                         {"1.0.1", false},
                                         {"1.1.0", false},
                                         {"2.0.0-beta", false},
                                         {"2", false},
                                         {"2.0", false},
                                         {"v2.0.0", false},
                                         {"2.0.0 ", false},
                                         {" 1.0.0", false},
                                         {"1.0.0.0", false},
                                         {"99999999999999999999.0.0", false},
                                         {"1.0.18446744073709551616", false}}) {
    model::Manifest manifest;
    manifest.PackageFormatVersion = c.version;
    Status status = CheckPackageVersion(manifest, logger_);
    EXPECT_EQ(status.has_value(), c.accepted) << '"' << c.version << '"';
    if (!status) {
      // Being refused is not enough: an unreadable version must give the same error code as one
      // that is too new, not a parse error of its own.
      EXPECT_TRUE(IsStratockErrorCode(status.error(), Localization::InstallerTooOld))
          << c.version << ": " << status.error().message();
    }
  }
  EXPECT_TRUE(Logged("Supported package format version is 1.0.0, next update package format "
                     "version is 1.1.0"));
}

TEST_F(PackageTest, SpaceCheckPassesAtTheExactAmountAndCountsMissingMegabytes) {
  // The product folder does not exist yet: its volume is asked for.
  ASSERT_FALSE(fs::exists(product_));
  model::Manifest manifest;
  // The size on disk is counted twice: 2 x 314572800 + 123456 gives 629269056 bytes required.
  manifest.SizeOnDisk = 300 * 1048576ULL;
  const uint64_t extra = 123456;
  const uint64_t required = extra + 2 * manifest.SizeOnDisk;

  // Free space equal to the requirement must pass, so a strict "greater than" comparison in the
  // check would fail here.
  ASSERT_TRUE(platform::SetMachineSetting(root_, "free-space", std::to_string(required)));
  EXPECT_TRUE(CheckPackageSpaceRequirements(extra, manifest, logger_));
  EXPECT_TRUE(Logged(fmt::format("required space is {} B, available space is {} B", required, required)));

  // The shortfall is 10 x 1048576 + 1000 = 10486760 bytes. The error must say 10, so the 1000
  // bytes left over are not rounded up to an eleventh megabyte.
  ASSERT_TRUE(platform::SetMachineSetting(root_, "free-space",
                                          std::to_string(required - 10 * 1048576ULL - 1000)));
  Status short10 = CheckPackageSpaceRequirements(extra, manifest, logger_);
  ASSERT_FALSE(short10);
  ASSERT_TRUE(IsStratockErrorCode(short10.error(), Localization::NotEnoughSpaceToFree));
  // The pointer form of any_cast gives null when the detail is of another type, so a wrong type
  // fails the next assertion instead of throwing.
  const auto* detail = std::any_cast<localization::StratockErrorDetail>(&short10.error().detail());
  ASSERT_NE(detail, nullptr);
  // Checked with ASSERT because the next line indexes the arguments.
  ASSERT_EQ(detail->Args.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(detail->Args[0]), 10);
}

// Sizes whose sum does not fit ask for more than any disk has, never for a wrapped-round
// small amount.
TEST_F(PackageTest, SpaceCheckSizesThatCannotBeAddedAreNotEnoughSpace) {
  // One tebibyte free is far above what the wrapped sums of the first three cases would ask for,
  // so a check that wrapped would pass them.
  ASSERT_TRUE(platform::SetMachineSetting(root_, "free-space", std::to_string(1ULL << 40)));
  struct Case {
    uint64_t extra, sizeOnDisk;
  };
  // The first case doubles 2^63 to 2^64, which wraps to 0. In the second the doubling just fits,
  // at 2^64 - 2, and adding 2^20 wraps to 1048574, so the addition needs its own check. The third
  // wraps to 1. The fourth overflows in the doubling, though its wrapped value, 2^64 - 1, would
  // still exceed the free space.
  for (const Case& c : {Case{0, 1ULL << 63}, Case{1ULL << 20, (1ULL << 63) - 1},
                        Case{~0ULL, 1}, Case{1, ~0ULL}}) {
    SCOPED_TRACE(fmt::format("{} + 2 x {}", c.extra, c.sizeOnDisk));
    model::Manifest manifest;
    manifest.SizeOnDisk = c.sizeOnDisk;
    Status status = CheckPackageSpaceRequirements(c.extra, manifest, logger_);
    ASSERT_FALSE(status);
    EXPECT_TRUE(IsStratockErrorCode(status.error(), Localization::NotEnoughSpaceToFree));
  }
}

// The result holds either an answer or an error, and the two must not be mixed up: the lines with
// a star read the answer, the last line tests for the error.
TEST_F(PackageTest, CustomPackageMatchesComparesDigests) {
  const std::string a = root_ + "/a.wim.zst", b = root_ + "/b.wim.zst", c = root_ + "/c.wim.zst";
  WriteFile(a, "same bytes");
  WriteFile(b, "same bytes");
  WriteFile(c, "other bytes");
  EXPECT_TRUE(*CustomPackageMatches(a, b));
  EXPECT_FALSE(*CustomPackageMatches(a, c));
  // The two arguments are not interchangeable. A missing first file is a plain "does not match",
  // while a missing second file, on the next line, is an error.
  EXPECT_FALSE(*CustomPackageMatches(root_ + "/missing.wim.zst", a));
  EXPECT_FALSE(CustomPackageMatches(a, root_ + "/missing.wim.zst"));
}

// Follows one deployment from start to end: the compressed file is turned into an image beside it,
// the image is applied to a temporary series folder, and the content ends up under the series name
// asked for. The checks then cover the files, what is left behind, the log and the progress
// reports.
TEST_F(PackageTest, DecompressDeploysARealPackageIntoANewSeries) {
  InstallRealTool();
  const std::string package = CopyPackage(fixtures().package, "suite-1.0.0.wim.zst");
  std::vector<float> reports;
  Status status = Decompress(package, SerieFolder("S1"), false, true,
                             [&](float x) { reports.push_back(x); }, logger_);
  ASSERT_TRUE(status) << status.error().message();

  const std::string serie = SerieFolder("S1");
  // The accented name must come through the image and the tool unchanged, and so must the file's
  // bytes.
  EXPECT_EQ(ReadFile(serie + "/docs/café.txt"), "menu\n");
  // An empty folder has no file to bring it into being, so it shows that folders are deployed as
  // entries of their own.
  EXPECT_TRUE(fs::is_directory(serie + "/empty"));
  EXPECT_EQ(fs::file_size(serie + "/ledger/ledger.exe"),
            fs::file_size(BuiltTool("tolvar-module/tolvar-module.exe")));
  // The module is a program again once deployed.
  EXPECT_NE(fs::status(serie + "/ledger/ledger.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The manifest is read back from the deployed series, which shows that the package's own
  // description is deployed along with the program files.
  auto manifest = model::LoadManifest(ReadFile(serie + "/stratock/meta/manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->PackageVersion, "1.0.0");
  EXPECT_GT(manifest->SizeOnDisk, 0u);

  // The decompressed image stays beside the package; no temporary file or series remains.
  EXPECT_TRUE(fs::exists(DownloadedSourceFolder() + "/suite-1.0.0.wim"));
  EXPECT_FALSE(fs::exists(DownloadedSourceFolder() + "/suite-1.0.0.wim.tmp"));
  // The apply writes to a folder in the product folder whose name starts with "S-", as the second
  // logged run shows. Once the deployment is over no folder with that prefix may be left.
  for (const auto& entry : fs::directory_iterator(product_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("S-")) << entry.path();
  }
  // The image takes the package's name without ".zst", in the same folder.
  const std::string wim = DownloadedSourceFolder() + "/suite-1.0.0.wim";
  EXPECT_TRUE(Logged(fmt::format("Package is compressed, decompressing file {} to {}", package, wim)));
  EXPECT_TRUE(Logged("Package decompressed successfully"));
  // The tool's runs, in order, each logged as the command line that ran: its names
  // checked, the image applied, its counts read for the content check.
  std::vector<std::string> runs;
  for (const auto& line : LogLines()) {
    if (line.starts_with("launching wim tool ")) runs.push_back(line);
  }
  // An ASSERT, since the lines below index the three runs; the runs are printed on failure to show
  // which one is extra or absent.
  ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(runs);
  EXPECT_EQ(runs[0], "launching wim tool " + platform::FormatCommandLine(ToolPath(), {"dir", wim}));
  // The rest of the temporary folder's name is not known to the test, so this line is matched by
  // its start and its end. The path is expected inside single quotes, which is why the start ends
  // in an open quote and the end begins with the closing one.
  EXPECT_TRUE(runs[1].starts_with("launching wim tool " +
                                  platform::FormatCommandLine(ToolPath(), {"apply", wim}) + " '" +
                                  product_ + "/S-"))
      << runs[1];
  EXPECT_TRUE(runs[1].ends_with("' --no-acls --unix-data")) << runs[1];
  // The file that receives the XML is likewise not predicted, so the match stops right after the
  // option.
  EXPECT_TRUE(runs[2].starts_with("launching wim tool " +
                                  platform::FormatCommandLine(ToolPath(), {"info", wim}) +
                                  " --extract-xml "))
      << runs[2];
  // front() and back() on an empty vector are undefined, hence the ASSERT.
  ASSERT_FALSE(reports.empty());
  // Decompress covers the range from 0.1 to 0.9 and does not report 1 itself.
  EXPECT_FLOAT_EQ(reports.front(), 0.1f);
  EXPECT_NEAR(reports.back(), 0.9f, 1e-5);
  // Progress must not go backwards. The small allowance absorbs float rounding between two reports
  // meant to be equal.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i] + 1e-6, reports[i - 1]);
}

TEST_F(PackageTest, AnExistingImageIsReusedWithoutTheCompressedFile) {
  InstallRealTool();
  // No package is copied here, and zstd does not create the folder of its output file, so the
  // folder is made first.
  fs::create_directories(DownloadedSourceFolder());
  RunHost("zstd", {"-q", "-d", fixtures().package, "-o", DownloadedSourceFolder() + "/suite.wim"});
  // Only the uncompressed form is there.
  Status status = Decompress(DownloadedSourceFolder() + "/suite.wim.zst", SerieFolder("S1"), false,
                             true, {}, logger_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(fs::exists(SerieFolder("S1") + "/stratock/tolvar-update.exe"));
  // Success alone would not show the reuse; the absent log line shows that no decompression was
  // started.
  EXPECT_FALSE(LoggedPrefix("Package is compressed"));
}

// The recovery path: the bad image is found by the tool, deleted, made again from the compressed
// file next to it, and then applied within the same call.
TEST_F(PackageTest, ACorruptedImageIsDeletedDecompressedAgainAndApplied) {
  InstallRealTool();
  const std::string package = CopyPackage(fixtures().package, "suite.wim.zst");
  const std::string wim = DownloadedSourceFolder() + "/suite.wim";
  // 4096 bytes of "x" lack the identifier a WIM file starts with, so the tool answers with code
  // 43, which counts as a corrupted image.
  WriteFile(wim, std::string(4096, 'x'));
  Status status = Decompress(package, SerieFolder("S2"), false, true, {}, logger_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(fs::exists(SerieFolder("S2") + "/ledger/ledger.exe"));
  EXPECT_TRUE(LoggedPrefix(fmt::format(
      "Detected corrupted wim image at {}, deleting it and redecompressing: corrupted WIM image: "
      "file does not begin with the wim identifier (43)",
      wim)));
  EXPECT_TRUE(LoggedPrefix("Package is compressed"));
  // The planted file was exactly 4096 bytes, so a larger one means it was replaced.
  EXPECT_GT(fs::file_size(wim), 4096u);
}

// Without its compressed file beside it an image is the package itself (a user's file, or one
// on a share that had a read error): it is never deleted, whatever the tool says of it.
TEST_F(PackageTest, ACorruptedImageWithoutItsCompressedFileIsKept) {
  InstallRealTool();
  fs::create_directories(DownloadedSourceFolder());
  const std::string wim = DownloadedSourceFolder() + "/suite.wim";
  WriteFile(wim, std::string(4096, 'x'));
  // The same bad bytes as in the test above, but with no ".wim.zst" beside them: the error goes
  // back to the caller instead of starting a recovery.
  Status status = Decompress(wim, SerieFolder("S1"), false, true, {}, logger_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("corrupted WIM image: ")) << status.error().message();
  EXPECT_EQ(ReadFile(wim), std::string(4096, 'x'));
  // Reading one entry takes another route to the tool than applying the image does, so the rule
  // that the file is kept is checked there too.
  auto manifest = LoadManifest(wim, false, true, {}, logger_);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(ReadFile(wim), std::string(4096, 'x'));
}

// The check is first shown to pass on a complete extraction, so the later failure can come only
// from the one file removed in between.
TEST_F(PackageTest, AnEntryMissingOnDiskMeansAnAntivirusIsBlocking) {
  InstallRealTool();
  const std::string package = CopyPackage(fixtures().package, "suite.wim.zst");
  auto opened = OpenPackage(package, logger_);
  ASSERT_TRUE(opened);
  const std::string destination = root_ + "/dest";
  ASSERT_TRUE(opened->Extract(destination, true, {}, logger_));
  EXPECT_TRUE(opened->CheckDestinationContent(destination, true, {}, logger_));

  fs::remove(destination + "/docs/café.txt");
  Status status = opened->CheckDestinationContent(destination, true, {}, logger_);
  ASSERT_FALSE(status);
  // The entry was written by an extraction that succeeded, so its absence is reported as something
  // on the machine having taken it away, not as a damaged package.
  EXPECT_TRUE(IsStratockErrorCode(status.error(), Localization::AntivirusBlocking));
  EXPECT_TRUE(Logged(fmt::format("Entry /docs/café.txt does not exist in WIM dest folder {}", destination)));
}

// The check counts what is on disk against the image's own counts: an entry goes missing
// whatever its name, and whatever the tool's listing makes of it (on Windows it cuts a name
// at the first character beyond U+00FF); the listing only helps name the missing entry.
TEST_F(PackageTest, TheContentCheckCountsEntriesWhateverTheirNames) {
  const std::string destination = root_ + "/dest";
  WriteFile(destination + "/docs/x日本.txt", "x");
  WriteFile(destination + "/docs/b.txt", "b");
  WriteFile(DownloadedSourceFolder() + "/p.wim", "image");
  // The image: its root and docs, and two files.
  auto withCounts = [&](const std::string& counts, const std::string& listing) {
    InstallScriptTool(fmt::format(R"(case "$1" in
info) printf '<WIM><IMAGE INDEX="1">{}</IMAGE></WIM>' | iconv -f UTF-8 -t UTF-16LE > "$4" ;;
dir) printf '{}' ;;
esac)",
                                  counts, listing));
  };
  // Two folders and two files make 4 entries, 3 without the root, and the disk holds 3: docs and
  // its two files. The listing says "/docs/x", which does not exist on disk, and the check must
  // still pass because the counts agree.
  withCounts("<DIRCOUNT>2</DIRCOUNT><FILECOUNT>2</FILECOUNT>", "/\\n/docs\\n/docs/x\\n/docs/b.txt\\n");
  auto opened = OpenPackage(DownloadedSourceFolder() + "/p.wim", logger_);
  ASSERT_TRUE(opened);
  Status whole = opened->CheckDestinationContent(destination, true, {}, logger_);
  EXPECT_TRUE(whole) << whole.error().message();

  // The disk now holds 2 entries against 3. The cut listing cannot be relied on to name the lost
  // one, so the log line gives the two counts.
  fs::remove(destination + "/docs/x日本.txt");
  Status missing = opened->CheckDestinationContent(destination, true, {}, logger_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsStratockErrorCode(missing.error(), Localization::AntivirusBlocking));
  EXPECT_TRUE(Logged(fmt::format("The image holds 3 entries below its root, WIM dest folder {} holds 2",
                                 destination)));
  // A listing that prints the name whole names it.
  withCounts("<DIRCOUNT>2</DIRCOUNT><FILECOUNT>2</FILECOUNT>", "/\\n/docs\\n/docs/x日本.txt\\n/docs/b.txt\\n");
  EXPECT_FALSE(opened->CheckDestinationContent(destination, true, {}, logger_));
  EXPECT_TRUE(Logged(fmt::format("Entry /docs/x日本.txt does not exist in WIM dest folder {}", destination)));

  // An image whose description gives no counts is a corrupted image: the check is skipped.
  withCounts("<NAME>x</NAME>", "");
  // The file is still missing here, yet the check succeeds: without counts there is nothing to
  // compare with, and a problem with the image is logged rather than blamed on the destination.
  EXPECT_TRUE(opened->CheckDestinationContent(destination, true, {}, logger_));
  EXPECT_TRUE(LoggedPrefix("Detected corrupted WIM image while checking extract destination, ignoring "
                           "check: corrupted WIM image: the image's description gives no file and "
                           "folder counts of image 1"));
}

// Names Windows cannot hold are refused before the image is applied: the emulated machine
// stands for Windows, whose tool would leave such a file out.
TEST_F(PackageTest, NamesWindowsCannotHoldAreRefusedBeforeTheApply) {
  InstallRealTool();
  struct Case {
    std::string what;
    std::vector<std::string> files;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"case", {"docs/README.txt", "docs/readme.txt"},
            "the package holds /docs/README.txt and /docs/readme.txt, which Windows cannot hold "
            "side by side: their names differ only in letter case, and Windows takes them for one "
            "file"},
           {"colon", {"docs/a:b.txt"},
            "the package holds /docs/a:b.txt, which Windows cannot hold: its name holds the "
            "character ':', which Windows does not allow in a name"},
       }) {
    SCOPED_TRACE(c.what);
    const std::string source = root_ + "/source-" + c.what;
    // The updater is included so that the refusal cannot come from the check for a series without
    // it.
    WriteFile(source + "/stratock/tolvar-update.exe", "updater");
    for (const std::string& file : c.files) WriteFile(source + "/" + file, file);
    const std::string wim = DownloadedSourceFolder() + "/" + c.what + ".wim";
    fs::create_directories(DownloadedSourceFolder());
    // The images are captured with the host's tool because the host's file system accepts these
    // names.
    RunHost("wimlib-imagex", {"capture", source, wim, "--compress=none"});
    // Drops the earlier lines, so the search for an apply run below sees only this case's
    // deployment.
    ClearLog();
    Status status = Decompress(wim, SerieFolder("S1"), false, true, {}, logger_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.refusal);
    EXPECT_TRUE(Logged(c.refusal));
    // The command line is built with "apply" alone, so the prefix matches an apply of any image to
    // any folder.
    EXPECT_FALSE(LoggedPrefix("launching wim tool " + platform::FormatCommandLine(ToolPath(), {"apply"})));
    EXPECT_FALSE(fs::exists(SerieFolder("S1")));
  }
}

// The image itself is sound and is applied; what fails is the check of its content. The series
// folder must then not exist, or an unusable series would stand under its final name.
TEST_F(PackageTest, ASeriesWithoutTheUpdaterCannotContinue) {
  InstallRealTool();
  const std::string package = CopyPackage(fixtures().withoutUpdater, "bare.wim.zst");
  Status status = Decompress(package, SerieFolder("S1"), false, true, {}, logger_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsStratockErrorCode(status.error(), Localization::DownloadCannotContinue));
  EXPECT_FALSE(fs::exists(SerieFolder("S1")));
}

TEST_F(PackageTest, DamagedCompressedFilesAreReportedAsCorruptedZst) {
  InstallRealTool();
  const std::string whole = ReadFile(fixtures().package);
  struct Case {
    std::string name, content;
  };
  // Three kinds of damage: bytes that are not zstd at all, a valid start cut off in the middle,
  // and no bytes. The empty file matters because a read loop that meets the end at once could take
  // it for a finished stream.
  for (const Case& c : std::vector<Case>{{"garbage", std::string(1000, 'g')},
                                         {"truncated", whole.substr(0, whole.size() / 2)},
                                         {"empty", ""}}) {
    const std::string package = DownloadedSourceFolder() + "/" + c.name + ".wim.zst";
    WriteFile(package, c.content);
    Status status = Decompress(package, SerieFolder("S1"), false, true, {}, logger_);
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().message().starts_with("corrupted ZST file: ")) << status.error().message();
    // An image found under its final name is reused by a later call, so a failed decompression
    // must leave nothing there.
    EXPECT_FALSE(fs::exists(DownloadedSourceFolder() + "/" + c.name + ".wim")) << c.name;
    EXPECT_FALSE(fs::exists(SerieFolder("S1")));
  }
  // A half-written decompression is replaced by the next attempt.
  const std::string package = CopyPackage(fixtures().package, "ok.wim.zst");
  // The leftover sits at the name the decompression writes to before the image gets its final
  // name, so it must be overwritten and not stop the attempt.
  WriteFile(DownloadedSourceFolder() + "/ok.wim.tmp", "stale");
  EXPECT_TRUE(Decompress(package, SerieFolder("S1"), false, true, {}, logger_));
}

// Reads the two description files through their loaders, then asks for an entry the image does not
// hold. That last request must fail after a single run of the tool.
TEST_F(PackageTest, ExtractFileReadsOneEntryAndAMissingEntryIsNotRetried) {
  InstallRealTool();
  const std::string package = CopyPackage(fixtures().package, "suite.wim.zst");
  auto manifest = LoadManifest(package, true, true, {}, logger_);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->PackageVersion, "1.0.0");
  auto config = LoadInstallConfig(package, false, true, {}, logger_);
  ASSERT_TRUE(config) << config.error().message();
  // Modules may be unset, so it is tested before the next line goes through it.
  ASSERT_TRUE(config->Modules);
  EXPECT_EQ(config->Modules->front().ExecutablePath, "ledger/ledger.exe");

  // Clears the runs logged by the two loads above; otherwise the count at the end would include
  // them.
  ClearLog();
  auto missing = loadPackageFile(package, "stratock/meta/missing.json", false, true, {}, logger_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot find entry stratock/meta/missing.json in wim");
  EXPECT_TRUE(LoggedPrefix("wimlib-imagex log: "));
  // The log names the uncompressed image although the caller passed the ".zst" path, since the
  // image is what the tool was run on.
  EXPECT_TRUE(Logged(fmt::format(
      "could not extract package file at stratock/meta/missing.json from package at path {}",
      DownloadedSourceFolder() + "/suite.wim")));
  int runs = 0;
  for (const auto& line : LogLines()) runs += line.starts_with("launching wim tool") ? 1 : 0;
  // One launch means the failure was taken as final: asking again cannot make an absent entry
  // appear.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tolvar::deployment
