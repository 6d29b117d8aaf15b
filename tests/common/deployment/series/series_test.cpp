/*
 * Lays out series folders, links, packages and process lists under a product folder, calls the
 * deployment functions on them, and checks what is left on disk, returned and logged. The removal
 * tests make numbered and temporary folders first, choose the process list next and run the
 * removal last. That list decides the path taken: six outside programs are enough for a comparison
 * by path, while two or fewer lead to a fallback that tries the modules themselves. Later tests
 * cover source packages, the record of an unfinished deployment and the latest link.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/localization/localization.h"
#include "common/utils/files.h"
#include "series_fixture.h"
#include "support/marker_folder.h"

namespace tolvar::deployment {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

TEST(PackageNames, NamesExtensionsAndDeltas) {
  struct Case {
    std::string path, name;
    bool package;
  };
  // Endings are compared with their case, so x.WIM is no package, and .zst counts only behind .wim
  // or .hpatch, so x.zst is none either.
  for (const Case& c : std::vector<Case>{{"/a/b/x.wim.zst", "x", true},
                                         {"x.wim", "x", true},
                                         {"d/a@b@c.hpatch.zst", "a@b@c", true},
                                         {"a@b@c.hpatch", "a@b@c", true},
                                         {"x.WIM", "", false},
                                         {"x.zst", "", false},
                                         {"install.log", "", false}}) {
    EXPECT_EQ(GetPackageName(c.path), c.name) << c.path;
    EXPECT_EQ(isPackageFile(c.path), c.package) << c.path;
  }
  // A delta has exactly three parts: a@b has one separator too few, a@b@c@d one too many.
  EXPECT_TRUE(IsDeltaPackage("a@b@c"));
  EXPECT_FALSE(IsDeltaPackage("a@b"));
  EXPECT_FALSE(IsDeltaPackage("a@b@c@d"));
  EXPECT_EQ(getPackageFileName("suite-2.0"), "suite-2.0.wim.zst");
  EXPECT_EQ(getUncompressedPackageFileName("suite-2.0"), "suite-2.0.wim");
  // The two @ signs make this name a delta, so it gets .hpatch where suite-2.0 above gets .wim;
  // the compressed form adds .zst to either.
  EXPECT_EQ(getPackageFileName("1.0@2.0@suite"), "1.0@2.0@suite.hpatch.zst");
  EXPECT_EQ(getUncompressedPackageFileName("1.0@2.0@suite"), "1.0@2.0@suite.hpatch");
}

TEST_F(SeriesTest, ListingKeepsOnlyNumberedNamesAndNewSerieFollowsTheHighest) {
  // Three of these eight names are series: S2, S10 and S01, whose leading zero is dropped to give
  // 1. A trailing letter, a lower-case s, a missing number, a minus sign and a number too large
  // for 64 bits each rule a name out.
  for (std::string name : {"S2", "S10", "S01", "S01x", "s4", "S", "S-1", "S99999999999999999999"}) {
    fs::create_directories(Product(name));
  }
  // The listing goes by name and does not ask for a folder, so this plain file takes the number 3
  // and would block a new series of that name.
  WriteFile(Product("S3"), "a file counts too");

  auto all = AllSeries();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(Sorted(*all), (std::vector<int64_t>{1, 2, 3, 10}));
  // LatestSeries(n) gives the n highest numbers in ascending order. OldestSeries(n) gives what is
  // left without those n, so its argument is the number to keep, not the number to return: with 1,
  // 2, 3 and 10, both calls with 2 split the list in half, and with 9 nothing is old.
  EXPECT_THAT(*LatestSeries(2), ElementsAre(3, 10));
  EXPECT_THAT(*OldestSeries(2), ElementsAre(1, 2));
  EXPECT_THAT(*LatestSeries(9), ElementsAre(1, 2, 3, 10));
  EXPECT_THAT(*OldestSeries(9), IsEmpty());
  // Numbers are compared as numbers: as text, S2 and S3 would sort behind S10.
  EXPECT_EQ(*ComputeLatestSerieFolder(), Product("S10"));
  EXPECT_EQ(*NewSerie(), "S11");
  // NewSerie only works out the next name; the folder is left for the caller to create.
  EXPECT_FALSE(Present(Product("S11")));
}

TEST_F(SeriesTest, NumbersAtTheEndOfTheRangeNameNoSerieBeyondIt) {
  // One above the largest number is no series; the largest itself has no successor.
  fs::create_directories(Product("S9223372036854775808"));
  // A signed 64-bit number ends at 9223372036854775807. The folder ending in 808 does not fit and
  // is skipped, so the highest series is the one ending in 806 and its successor still fits.
  fs::create_directories(Product("S9223372036854775806"));
  EXPECT_THAT(*AllSeries(), ElementsAre(9223372036854775806));
  EXPECT_EQ(*NewSerie(), "S9223372036854775807");

  fs::create_directories(Product("S9223372036854775807"));
  // With the largest number taken, adding one would overflow, so NewSerie reports an error instead
  // of a wrapped or negative name.
  auto next = NewSerie();
  ASSERT_FALSE(next) << *next;
  EXPECT_EQ(next.error().message(), "no series number is left after S9223372036854775807");
}

TEST_F(SeriesTest, WithoutProductFolderThereIsNoSerieAndTheFirstIsS1) {
  // A product folder that does not exist counts as an empty one for the listing, whereas asking
  // for the latest series is an error that callers can recognise as "does not exist".
  auto all = AllSeries();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_THAT(*all, IsEmpty());
  auto latest = ComputeLatestSerieFolder();
  ASSERT_FALSE(latest);
  EXPECT_TRUE(utils::IsNotExistError(latest.error())) << latest.error().message();

  EXPECT_EQ(*NewSerie(), "S1");
  // Asking for a new name creates the product folder on the way, but not S1 inside it.
  EXPECT_TRUE(fs::is_directory(product_));
  EXPECT_FALSE(Present(Product("S1")));
}

TEST_F(SeriesTest, TemporarySeriePathsAreFreshVersion4Uuids) {
  auto first = GenerateTemporarySeriePath();
  auto second = GenerateTemporarySeriePath();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::string name = platform::BaseName(*first);
  EXPECT_EQ(platform::DirName(*first), product_);
  // The 32 hexadecimal digits are a UUID without its hyphens: 12 free digits, the version digit 4,
  // 3 free digits, a variant digit from 8 to b, and 15 free digits. The "S-" in front keeps the
  // name out of the numbered listing.
  EXPECT_THAT(name, MatchesRegex("S-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_FALSE(Present(*first));
}

TEST_F(SeriesTest, ContentIntegrityWantsTheUpdater) {
  MakeSerie("S1");
  EXPECT_TRUE(checkContentIntegrity(Product("S1")));
  // S2 has the inner folder but no tolvar-update.exe in it, so it is the missing file and not a
  // missing folder that fails the check.
  fs::create_directories(Product("S2/stratock"));
  Status missing = checkContentIntegrity(Product("S2"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(localization::IsStratockErrorCode(missing.error(),
                                                localization::Localization::DownloadCannotContinue));
}

// Adds temporary series to the fixture. Their names are "S-" or "temp-" followed by 32 lower-case
// hexadecimal digits, and the tests expect the removal to take them along with the old numbered
// series.
class RemovalTest : public SeriesTest {
 protected:
  const std::string tempA_ = "S-0123456789abcdef0123456789abcdef";
  const std::string tempB_ = "temp-fedcba9876543210fedcba9876543210";

  void MakeTemporaries() {
    WriteFile(Product(tempA_) + "/part.bin", "x");
    WriteFile(Product(tempB_) + "/part.bin", "x");
    // Near misses of the temporary names stay.
    fs::create_directories(Product("S-0123456789ABCDEF0123456789ABCDEF"));
    fs::create_directories(Product("temp-0123"));
  }

  // Sorted, so that the expectations do not depend on the order in which the folders are listed.
  std::vector<int64_t> Remaining() { return Sorted(*AllSeries()); }
};

TEST_F(RemovalTest, OldestSeriesGoExceptTheTwoHighestWithProgressAndLogLines) {
  for (int i = 1; i <= 5; ++i) MakeSerie(fmt::format("S{}", i));
  // S5 is among the two highest anyway, so this link protects nothing extra here; it is present to
  // show that the cleaning leaves the link itself alone.
  fs::create_directory_symlink(Product("S5"), Product("latest"));
  MakeTemporaries();
  UseProcessesOutside();

  std::vector<float> progress;
  ASSERT_TRUE(RemoveOldestSeries([&](float value) { progress.push_back(value); }, logger_));

  EXPECT_THAT(Remaining(), ElementsAre(4, 5));
  EXPECT_FALSE(Present(Product(tempA_)));
  EXPECT_FALSE(Present(Product(tempB_)));
  EXPECT_TRUE(Present(Product("S-0123456789ABCDEF0123456789ABCDEF")));
  EXPECT_TRUE(Present(Product("temp-0123")));
  EXPECT_TRUE(fs::is_symlink(Product("latest")));
  // Five folders are to go, two temporary ones and S1 to S3, and each one finished adds a fifth:
  // 1/5 = 0.2 up to 5/5 = 1.
  EXPECT_THAT(progress, ElementsAre(0.2f, 0.4f, 0.6f, 0.8f, 1.0f));
  auto lines = LogLines();
  EXPECT_THAT(lines, Contains("removing temporary serie folder " + Product(tempA_)));
  EXPECT_THAT(lines, Contains("removing temporary serie folder " + Product(tempB_)));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(lines, Contains(fmt::format("removing serie folder {}", Product(fmt::format("S{}", i)))));
  }
}

TEST_F(RemovalTest, TwoSeriesOrFewerStayAndABrokenLatestKeepsThemAll) {
  MakeSerie("S1");
  MakeSerie("S2");
  UseProcessesOutside();
  // The progress callback may be left empty, as here.
  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_THAT(Remaining(), ElementsAre(1, 2));

  // An interrupted link replacement: no `latest`, only `latest.old`.
  for (int i = 3; i <= 5; ++i) MakeSerie(fmt::format("S{}", i));
  // S1 to S3 would now be old enough to go, but with the replacement half done it is not certain
  // which series is in use. Temporary series are never in use under such a name, so they still go.
  fs::create_directory_symlink(Product("S4"), Product("latest.old"));
  MakeTemporaries();
  ASSERT_TRUE(IsLatestBroken());
  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_THAT(Remaining(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_FALSE(Present(Product(tempA_)));
  EXPECT_FALSE(Present(Product(tempB_)));
}

// After failed deployments the series in use, or the one "latest.old" keeps for the repair,
// need not be among the two highest: neither is ever removed.
TEST_F(RemovalTest, TheSeriesLatestAndLatestOldPointToStay) {
  struct Case {
    std::string latest, old;            // targets; empty: no such link
    std::vector<int64_t> remaining;
  };
  // S4 and S5 stay as the two highest in each case. In the second one latest adds S2 and
  // latest.old adds S1, which leaves only S3 to remove; in the third latest names S5, already
  // kept, and latest.old adds S3.
  const std::vector<Case> cases = {
      {"S1", "", {1, 4, 5}},
      {"S2", "S1", {1, 2, 4, 5}},
      {"S5", "S3", {3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest + " " + c.old);
    // The round before has removed series and left its links behind, so each case starts from an
    // empty product folder.
    fs::remove_all(product_);
    for (int i = 1; i <= 5; ++i) MakeSerie(fmt::format("S{}", i));
    // Relative and absolute targets alike.
    fs::create_directory_symlink(c.latest, Product("latest"));
    if (!c.old.empty()) fs::create_directory_symlink(Product(c.old), Product("latest.old"));
    UseProcessesOutside();
    ASSERT_TRUE(RemoveOldestSeries({}, logger_));
    EXPECT_EQ(Remaining(), c.remaining);
  }
  // The log runs on through the three rounds. This line comes from the first, the one where latest
  // itself names S1.
  EXPECT_THAT(LogLines(), Contains("keeping serie folder " + Product("S1") +
                                   " because latest points to it"));
}

// A link in place of a series goes as a link: the fallback test never reads, copies or
// deletes what it points to.
TEST_F(RemovalTest, ALinkInPlaceOfASerieIsRemovedAsALink) {
  testing::MarkerFolder out;
  // S2 and S3 take the two places that are kept, which makes the link at S1 a candidate for
  // removal.
  MakeSerie("S2");
  MakeSerie("S3");
  fs::create_directories(out.path() + "/stratock/meta");
  // The folder outside looks like a real series with a module a.txt, so a fallback test that
  // followed the link would find something to work on.
  std::ofstream(out.path() + "/stratock/meta/install.json")
      << R"({"Modules": [{"Name": "a", "ExecutablePath": "a.txt"}]})";
  // Taken after install.json is written, so that the file is part of the content compared at the
  // end.
  const auto before = out.Content();
  // The fallback test would copy, delete and put back the file: its time would show it.
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(out.path() + "/a.txt", written);
  fs::create_directory_symlink(out.path(), Product("S1"));
  // A single process is too short a list to rely on, which sends the removal to the fallback test,
  // the path that would touch module files.
  SetRunningProcessesSource([]() -> Result<std::vector<Process>> {
    return std::vector<Process>{{"a.exe", "/a.exe", 1}};
  });
  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_FALSE(Present(Product("S1")));
  EXPECT_EQ(out.Content(), before);
  EXPECT_EQ(fs::last_write_time(out.path() + "/a.txt"), written);
  EXPECT_THAT(LogLines(), Contains("removing serie link " + Product("S1")));
}

TEST_F(RemovalTest, RemoveAllSeriesTakesNumberedAndTemporarySeries) {
  for (int i = 1; i <= 3; ++i) MakeSerie(fmt::format("S{}", i));
  MakeTemporaries();
  UseProcessesOutside();
  std::vector<float> progress;
  // Unlike RemoveOldestSeries, this spares neither the two highest nor any other of the idle
  // series: three numbered and two temporary folders give five progress reports.
  ASSERT_TRUE(RemoveAllSeries([&](float value) { progress.push_back(value); }, logger_));
  EXPECT_THAT(Remaining(), IsEmpty());
  EXPECT_FALSE(Present(Product(tempA_)));
  EXPECT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress.back(), 1.0f);
}

TEST_F(RemovalTest, ARunningProgramKeepsItsSerieAndByThePlainPrefixAlsoS1) {
  // S11 and S12 are the two highest, so S1, S2 and S10 are the candidates, and S2 alone has no
  // running program to keep it.
  for (std::string name : {"S1", "S2", "S10", "S11", "S12"}) MakeSerie(name);
  // Running from S10 keeps S10, and S1 too: ".../S1" is a text prefix of ".../S10/...".
  StartProgramAt(Product("S10/bin/sleeper.exe"));
  // No process source is set in this test, so the machine's real list is read; the six idle
  // programs make it long enough whatever else runs there.
  StartProgramsOutside();

  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_THAT(Remaining(), ElementsAre(1, 10, 11, 12));
  auto lines = LogLines();
  for (std::string name : {"S1", "S10"}) {
    // Both series are kept on account of the same process, so the log names sleeper.exe twice,
    // once for each folder.
    EXPECT_THAT(lines, Contains("skip cleaning of folder " + Product(name) +
                                " because the process sleeper.exe has been detected to run inside"));
  }
  EXPECT_THAT(lines, Contains("removing serie folder " + Product("S2")));
}

TEST_F(RemovalTest, ARunningProgramUnderS1KeepsOnlyS1) {
  for (std::string name : {"S1", "S2", "S3", "S4"}) MakeSerie(name);
  // The counterpart of the test above: the text ".../S1" begins no path below S2, S3 or S4, so S2
  // is removed as usual.
  StartProgramAt(Product("S1/sleeper.exe"));
  StartProgramsOutside();
  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_THAT(Remaining(), ElementsAre(1, 3, 4));
}

// Programs' paths come with links resolved: a product folder reached through a link is
// compared in that form, and the running program still keeps its series.
TEST_F(RemovalTest, AProductFolderReachedThroughALinkStillSeesItsRunningProgram) {
  for (std::string name : {"S1", "S2", "S3", "S4"}) MakeSerie(name);
  const std::string link = root_ + "/linked-product";
  fs::create_directory_symlink(product_, link);
  // From here on the product folder is known by the link's path, while the program below is
  // started from, and reported under, the resolved one. Comparing the two texts as they stand
  // would find no match and delete S1 under its running program.
  SetCustomInstallationFolder(link);
  StartProgramAt(Product("S1/sleeper.exe"));
  StartProgramsOutside();
  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_THAT(Remaining(), ElementsAre(1, 3, 4));
  // The comparison uses the resolved path, but the log names the folder as it was configured,
  // through the link.
  EXPECT_THAT(LogLines(), Contains("skip cleaning of folder " + link + "/S1" +
                                   " because the process sleeper.exe has been detected to run inside"));
}

TEST_F(RemovalTest, ASerieThatCannotBeRemovedIsLoggedAndLeftForTheNextCleaning) {
  for (std::string name : {"S1", "S2", "S3"}) MakeSerie(name);
  // A file held locked by another program refuses removal (a flagged one no longer does: a
  // folder's removal lifts its flags).
  const std::string flagged = Product("S1/stratock/tolvar-update.exe");
  // The lock has to be held until the removal is over, so it lives to the end of the test.
  platform::FileLock held(flagged);
  ASSERT_TRUE(held.Lock());
  UseProcessesOutside();
  // A series that cannot be removed does not make the cleaning fail: the call succeeds, the cause
  // goes to the log, and S1 is a candidate again next time.
  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_TRUE(Present(flagged));
  bool logged = false;
  for (const std::string& line : LogLines()) {
    // The text behind the colon is the cause of the failure, which the test leaves open.
    logged |= line.starts_with("error removing serie folder " + Product("S1") + ": ");
  }
  EXPECT_TRUE(logged);
}

// Four modules for the fallback test: one in a subfolder, one whose file is absent, one whose path
// climbs out into the neighbouring series S9, and one directly in the series folder. JSON turns
// each doubled backslash into a single one, and these paths are expected to find files laid out
// with forward slashes.
constexpr const char* kModules = R"({"Modules": [
  {"Name": "ledger", "ExecutablePath": "bin\\ledger.exe"},
  {"Name": "absent", "ExecutablePath": "bin\\absent.exe"},
  {"Name": "outside", "ExecutablePath": "..\\S9\\stratock\\tolvar-update.exe"},
  {"Name": "wages", "ExecutablePath": "wages.exe"}]})";

TEST_F(RemovalTest, FallbackWithAShortProcessListRestoresEachModuleAndRemovesTheSerie) {
  for (std::string name : {"S1", "S2"}) MakeSerie(name, kModules);
  MakeSerie("S3");
  // S3 and S9 are the two highest and stay; S9 also holds the updater that the module "outside"
  // points at.
  MakeSerie("S9");
  WriteFile(Product("S1/bin/ledger.exe"), "ledger program");
  WriteFile(Product("S1/wages.exe"), "wages program");
  // The mode is set explicitly so that a module put back without its permissions would show.
  fs::permissions(Product("S1/wages.exe"), fs::perms(0755));
  WriteFile(Product("S2/wages.exe"), "wages program");
  SetRunningProcessesSource([]() -> Result<std::vector<Process>> {
    return std::vector<Process>{{"a.exe", "/a.exe", 1}, {"b.exe", "/b.exe", 2}};
  });

  // The test itself renames nothing away for good and stays inside the series.
  auto locked = getUnaccessibleModule("S1");
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_EQ(*locked, "");
  EXPECT_EQ(ReadAll(Product("S1/bin/ledger.exe")), "ledger program");
  EXPECT_EQ(fs::status(Product("S1/wages.exe")).permissions(), fs::perms(0755));
  EXPECT_FALSE(Present(Product("S1/bin/ledger.exe.backup")));
  EXPECT_FALSE(Present(Product("S1/bin/absent.exe")));
  EXPECT_FALSE(Present(Product("S9/stratock/tolvar-update.exe.backup")));

  // S1 has nothing locked; S2 cannot say (its install.json is broken): both go.
  WriteFile(Product("S2/stratock/meta/install.json"), "{broken");
  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_THAT(Remaining(), ElementsAre(3, 9));
  auto lines = LogLines();
  EXPECT_THAT(lines, Contains("cannot correctly retrieve running processes, switching to fallback "
                              "strategy: only 2 seem to be running"));
  EXPECT_THAT(lines, Contains("removing serie folder " + Product("S1")));
  bool undecided = false;
  for (const std::string& line : lines) {
    undecided |= line.starts_with(
        "cannot correctly detect if modules are unaccessible, try anyway to remove serie folder " +
        Product("S2") + ": ");
  }
  EXPECT_TRUE(undecided);
}

TEST_F(RemovalTest, FallbackKeepsASerieWhoseModuleIsRunning) {
  const std::string json =
      R"({"Modules": [{"Name": "ledger", "ExecutablePath": "bin\\ledger.exe"}]})";
  // S2 and S3 stay as the two highest, so S1, whose module is started next, is the only candidate.
  for (std::string name : {"S1", "S2", "S3"}) MakeSerie(name, json);
  platform::DWORD pid = StartProgramAt(Product("S1/bin/ledger.exe"));
  ASSERT_NE(pid, 0u);
  // A running program's file can be neither deleted nor replaced: probe whether this
  // platform build refuses it, on a copy that nothing else needs.
  const std::string probe = Product("probe/sleeper.exe");
  StartProgramAt(probe);
  // Where the platform does delete a running program's file, the fallback has nothing to notice
  // and the rest of this test would prove nothing, so it is skipped.
  if (platform::DeleteFileW(probe)) GTEST_SKIP() << "the platform lets a running program's file go";

  // An empty list says nothing about the running ledger.exe, so only the attempt on the module
  // file itself can keep S1.
  SetRunningProcessesSource([]() -> Result<std::vector<Process>> { return std::vector<Process>{}; });
  ASSERT_TRUE(RemoveOldestSeries({}, logger_));
  EXPECT_THAT(Remaining(), ElementsAre(1, 2, 3));
  // The program is a copy of /bin/sleep, so an equal size shows that the attempt left the whole
  // file in place.
  EXPECT_EQ(ReadAll(Product("S1/bin/ledger.exe")).size(), fs::file_size("/bin/sleep"));
  EXPECT_FALSE(Present(Product("S1/bin/ledger.exe.backup")));
  EXPECT_THAT(LogLines(), Contains("skip cleaning of folder " + Product("S1") +
                                   " because the module bin\\ledger.exe is unaccessible"));
}

TEST_F(SeriesTest, CleanSourceFolderKeepsOnlyTheNamedPackage) {
  const std::string folder = machine_->path("source/downloaded");
  for (std::string name : {"N.wim", "N.wim.zst", "M.wim", "M.wim.zst", "download.log"}) {
    WriteFile(folder + "/" + name, name);
  }
  // Subfolders go with their content, not just files.
  WriteFile(folder + "/leftover/part", "x");
  CancellationToken token;
  ASSERT_TRUE(CleanSourceFolder(token, folder, "N", logger_));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"N.wim", "N.wim.zst"}));

  ASSERT_TRUE(CleanSourceFolder(token, folder, "", logger_));
  // The source folder itself survives even when nothing in it is kept.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));

  const std::string missing = machine_->path("source/pending");
  // A folder that does not exist yet is created, so that after a successful call the caller can
  // write into it.
  ASSERT_TRUE(CleanSourceFolder(token, missing, "N", logger_));
  EXPECT_TRUE(fs::is_directory(missing));
}

// The scrambled copy of the package being fetched is a download the next run resumes; the
// scrambled copies of other packages go like any other file.
TEST_F(SeriesTest, CleanSourceFolderKeepsTheScrambledCopyOfThePackage) {
  const std::string folder = machine_->path("source/downloaded");
  // Only the exact name N.wim.zst.enc counts as the scrambled copy. N.enc lacks the package
  // ending, and the .tmp file is no finished name, so both go although they begin with N.
  for (std::string name : {"N.wim.zst.enc", "M.wim.zst.enc", "N.enc", "N.wim.zst.enc.tmp"}) {
    WriteFile(folder + "/" + name, name);
  }
  ASSERT_TRUE(CleanSourceFolder(CancellationToken(), folder, "N", logger_));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("N.wim.zst.enc"));
}

// A link where the suite keeps its source folders, in place of the folder, of a folder above
// it or of the package file to keep: removed as a link (logged), never entered.
TEST_F(SeriesTest, CleanSourceFolderNeverGoesThroughALink) {
  struct Case {
    std::string link;  // below the product folder, made a link to the marker folder
    std::string keep;
  };
  // The link stands at the source folder, one level above it, two levels above it, and last at the
  // very package file that would otherwise be kept.
  const std::vector<Case> cases = {
      {"stratock/source/downloaded", "N"},
      {"stratock/source/downloaded", ""},
      {"stratock/source", "N"},
      {"stratock", ""},
      {"stratock/source/downloaded/N.wim.zst", "N"},
  };
  const std::string folder = Product("stratock/source/downloaded");
  CancellationToken token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " keep " + c.keep);
    testing::MarkerFolder out;
    fs::remove_all(product_);
    // Only the folders above the link are made, since the link needs its own name free.
    fs::create_directories(fs::path(Product(c.link)).parent_path());
    std::string target = out.path();
    if (c.link.ends_with(".wim.zst")) target += "/N.wim.zst";
    fs::create_symlink(target, Product(c.link));
    // Without this, a line logged for an earlier case with the same link would satisfy the check
    // below.
    ClearLog();

    ASSERT_TRUE(CleanSourceFolder(token, folder, c.keep, logger_));
    EXPECT_TRUE(out.Unchanged());
    EXPECT_FALSE(fs::is_symlink(Product(c.link)));
    // symlink_status does not follow a link in the last place of the path, so this asks for a real
    // folder where the link was or below it.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_THAT(LogLines(), Contains(HasSubstr("removing the link " + Product(c.link))));
  }
}

TEST_F(SeriesTest, MovePackageCarriesNoLinkAndReadsNoFolderThroughOne) {
  testing::MarkerFolder out;
  const std::string downloaded = Product("stratock/source/downloaded");
  const std::string installed = Product("stratock/source/installed");
  const std::string pending = Product("stratock/source/pending");
  fs::create_directories(downloaded);
  fs::create_directories(pending);
  fs::create_directory_symlink(out.path(), installed);
  fs::create_symlink(out.path() + "/N.wim.zst", pending + "/N.wim.zst");

  // The source folder itself is a link here, so its N.wim.zst is not taken; the link gives way to
  // a real folder, as the last check shows. In the next call the folder is real and the package
  // file is the link.
  ASSERT_TRUE(MovePackage(installed, downloaded, "N", logger_));
  ASSERT_TRUE(MovePackage(pending, downloaded, "N", logger_));

  EXPECT_TRUE(out.Unchanged());
  EXPECT_FALSE(Present(downloaded + "/N.wim.zst"));
  EXPECT_FALSE(Present(pending + "/N.wim.zst"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(installed)));
}

TEST_F(SeriesTest, MovePackageMovesBothFormsButNeverOverAnExistingFile) {
  const std::string from = machine_->path("source/installed");
  const std::string to = machine_->path("source/downloaded");
  WriteFile(from + "/N.wim.zst", "compressed");
  WriteFile(from + "/N.wim", "uncompressed");
  WriteFile(from + "/M.wim.zst", "other");
  ASSERT_TRUE(MovePackage(from, to, "N", logger_));
  EXPECT_EQ(ReadAll(to + "/N.wim.zst"), "compressed");
  EXPECT_EQ(ReadAll(to + "/N.wim"), "uncompressed");
  EXPECT_FALSE(Present(from + "/N.wim.zst"));
  EXPECT_TRUE(Present(from + "/M.wim.zst"));

  WriteFile(from + "/N.wim.zst", "newer");
  // The target already has N.wim.zst, so the newer file stays at its source and the call still
  // succeeds: a success does not mean that something was moved.
  ASSERT_TRUE(MovePackage(from, to, "N", logger_));
  EXPECT_EQ(ReadAll(to + "/N.wim.zst"), "compressed");
  EXPECT_EQ(ReadAll(from + "/N.wim.zst"), "newer");

  const std::string fresh = machine_->path("a/b");
  // Neither folder exists: both are created, and having nothing to move is no error.
  ASSERT_TRUE(MovePackage(fresh, machine_->path("c/d"), "N", logger_));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_directory(machine_->path("c/d")));
}

// The record of an unfinished deployment is read back as written; anything else (no file,
// a damaged one, one with a field missing, a link in its place) is no record.
TEST_F(SeriesTest, UnfinishedDeploymentIsReadBackOnlyAsWritten) {
  const Logger logger = Logger::FileLogger(Product("setup.log"));
  const std::string path = Product("stratock/unfinished-deployment.json");
  EXPECT_FALSE(LoadUnfinishedDeployment());
  const UnfinishedDeployment written{"S2", "suite-2.0", "sha256:00ff"};
  ASSERT_TRUE(SaveUnfinishedDeployment(written, logger));
  EXPECT_EQ(LoadUnfinishedDeployment(), written);
  // An object cut off before its end, one without its Digest, and an array with the right values
  // but no names.
  for (const std::string content : {"{\"Serie\":\"S2\"", R"({"Serie":"S2","Package":"p"})",
                                    R"(["S2","p","sha256:00"])"}) {
    WriteFile(path, content);
    EXPECT_FALSE(LoadUnfinishedDeployment()) << content;
  }
  ASSERT_TRUE(SaveUnfinishedDeployment(written, logger));
  ASSERT_TRUE(ClearUnfinishedDeployment());
  EXPECT_FALSE(Present(path));

  const std::string elsewhere = root_ + "/elsewhere.json";
  // The target holds a complete and valid record, so it can only be the link in its place that
  // makes the loading refuse it.
  WriteFile(elsewhere, R"({"Serie":"S2","Package":"suite-2.0","Digest":"sha256:00ff"})");
  fs::create_symlink(elsewhere, path);
  EXPECT_FALSE(LoadUnfinishedDeployment());
  // Saving replaces the link, never writes through it.
  ASSERT_TRUE(SaveUnfinishedDeployment({"S3", "suite-3.0", "sha256:11"}, logger));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadAll(elsewhere), R"({"Serie":"S2","Package":"suite-2.0","Digest":"sha256:00ff"})");
}

// The series in use is the one `latest` names, by an absolute or a relative target; a link
// elsewhere, or none, names none.
TEST_F(SeriesTest, LatestSerieNameIsTheSeriesTheLinkNames) {
  MakeSerie("S1");
  MakeSerie("S2");
  EXPECT_EQ(LatestSerieName(), "");
  fs::create_directory_symlink(Product("S2"), Product("latest"));
  EXPECT_EQ(LatestSerieName(), "S2");
  fs::remove(Product("latest"));
  // A relative target is read from the folder that holds the link, so S1 here means the series in
  // the product folder.
  fs::create_directory_symlink("S1", Product("latest"));
  EXPECT_EQ(LatestSerieName(), "S1");
  fs::remove(Product("latest"));
  // The link is intact but leads to a folder that is no series of the product.
  fs::create_directory_symlink(root_, Product("latest"));
  EXPECT_EQ(LatestSerieName(), "");
}

}  // namespace
}  // namespace tolvar::deployment
