#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/deployment/placeholders.h"
#include "common/deployment/relocation.h"
#include "common/environment/environment.h"
#include "series_fixture.h"
#include "support/marker_folder.h"

namespace tolvar::deployment {
namespace {

namespace fs = std::filesystem;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class RelocationTest : public testing::SeriesTest {
 protected:
  // The progress of an earlier call is dropped first, so progress_ describes the latest run alone.
  // The manifest is left at its defaults, as these relocations use only folder placeholders.
  Status Relocate(const std::vector<model::Relocation>& relocations) {
    progress_.clear();
    return RelocateFiles(relocations, [this](float value) { progress_.push_back(value); },
                         model::Manifest{}, logger_);
  }
  std::vector<float> progress_;
};

TEST_F(RelocationTest, WithoutPackageRelocationsOnlyTheBootstrapperMoves) {
  DeploySeries("S1");
  WriteFile("S1/stratock/readme.txt", "stays");
  // The file already at the destination must be replaced, not kept and not reported as an error.
  WriteFile("stratock/tolvar-boot.exe", "older bootstrapper");

  ASSERT_TRUE(Relocate({}));

  EXPECT_EQ(ReadAll(At("stratock/tolvar-boot.exe")), "bootstrapper of S1");
  EXPECT_EQ(ReadAll(BootstrapperPath()), "bootstrapper of S1");
  // The bootstrapper is moved, not copied, while its neighbours in the series stay where they are.
  EXPECT_FALSE(Exists(At("S1/stratock/tolvar-boot.exe")));
  EXPECT_TRUE(Exists(At("S1/stratock/readme.txt")));
  EXPECT_TRUE(Exists(At("S1/stratock/tolvar-update.exe")));
  const std::string latest = LatestFolder();
  // ElementsAre demands exactly these lines in this order, so the entries are expected in order of
  // name and each one that is passed over has to leave its reason in the log.
  EXPECT_THAT(LogLines(),
              ElementsAre("Relocating files at " + latest + "/stratock",
                          "skipping relocating readme.txt because pattern tolvar-boot.exe does "
                          "not match",
                          "relocating entry from " + latest + "/stratock/tolvar-boot.exe to " +
                              product_ + "/stratock/tolvar-boot.exe",
                          "skipping relocating tolvar-update.exe because pattern tolvar-boot.exe "
                          "does not match"));
  // Reading the last element of an empty vector is undefined, so the test stops here if no
  // progress was reported.
  ASSERT_FALSE(progress_.empty());
  EXPECT_FLOAT_EQ(progress_.back(), 1.0f);
  // Progress may repeat a value but must not go back. The loop starts at 1 because each value is
  // compared with the one before it.
  for (size_t i = 1; i < progress_.size(); ++i) EXPECT_LE(progress_[i - 1], progress_[i]);
}

TEST_F(RelocationTest, PackageRelocationsRunInOrderAndSkipWhatCannotMove) {
  DeploySeries("S1");
  WriteFile("S1/docs/guide.pdf", "guide");
  WriteFile("S1/docs/notes.txt", "notes");
  // The folder's name matches *.pdf, so the pattern does not keep it out. It has to stay because
  // it is a folder, and so does the matching file inside it.
  WriteFile("S1/docs/old.pdf/inner.pdf", "a folder whose name matches");
  const std::string manuals = environment::WorkingFolder() + "/Manuals";

  // The first source does not exist. That must neither fail the call nor keep the second
  // relocation from running.
  ASSERT_TRUE(Relocate({{"missing", "%INSTALL_DIR%\\nowhere", ""},
                        {"docs", "%WORKING_DIR%\\Manuals", "*.pdf"}}));

  EXPECT_EQ(ReadAll(manuals + "/guide.pdf"), "guide");
  EXPECT_FALSE(Exists(manuals + "/notes.txt"));
  EXPECT_FALSE(Exists(manuals + "/old.pdf"));
  EXPECT_TRUE(Exists(At("S1/docs/notes.txt")));
  EXPECT_TRUE(Exists(At("S1/docs/old.pdf/inner.pdf")));
  // A relocation that is skipped for want of a source does not create its destination either.
  EXPECT_FALSE(Exists(At("nowhere")));
  // The built-in relocation still runs, last.
  EXPECT_EQ(ReadAll(BootstrapperPath()), "bootstrapper of S1");

  const std::string latest = LatestFolder();
  auto lines = LogLines();
  EXPECT_THAT(lines, Contains("skipping relocating files at missing because folder " + latest +
                              "/missing does not exist"));
  EXPECT_THAT(lines, Contains("skipping relocating notes.txt because pattern *.pdf does not match"));
  // The attempt is logged before the folder is rejected, so this line alone does not mean that
  // anything moved. The reason follows in the line checked next.
  EXPECT_THAT(lines, Contains("relocating entry from " + latest + "/docs/old.pdf to " + manuals +
                              "/old.pdf"));
  EXPECT_THAT(lines, Contains("skipping relocating entry old.pdf because of an error: folder "
                              "relocation is not yet implemented"));
  // This gives the index of the first line with the prefix, or the number of lines when there is
  // none, which ranks after every line found.
  auto position = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    return lines.size();
  };
  EXPECT_LT(position("Relocating files at " + latest + "/missing"),
            position("Relocating files at " + latest + "/docs"));
  EXPECT_LT(position("Relocating files at " + latest + "/docs"),
            position("Relocating files at " + latest + "/stratock"));
}

TEST_F(RelocationTest, AnInvalidPatternRelocatesEveryEntry) {
  DeploySeries("S1");
  WriteFile("S1/data/a.cfg", "a");
  WriteFile("S1/data/b.ini", "b");
  const std::string target = At("config");

  // The unclosed bracket makes the pattern unusable, and the relocation then goes on as if every
  // name matched. The destination is an absolute path, which is accepted because it lies inside
  // the product folder.
  ASSERT_TRUE(Relocate({{"data", target, "["}}));

  EXPECT_EQ(ReadAll(target + "/a.cfg"), "a");
  EXPECT_EQ(ReadAll(target + "/b.ini"), "b");
  EXPECT_THAT(LogLines(), Contains("skipping matching entry a.cfg because pattern [ is invalid"));
}

TEST_F(RelocationTest, ADestinationThatCannotBeCreatedEndsTheRelocations) {
  DeploySeries("S1");
  WriteFile("S1/data/a.cfg", "a");
  WriteFile("blocker", "a file where the destination's parent should be");

  // The destination needs a folder below "blocker", which is a file, so creating it fails. Unlike
  // a missing source, this is returned as an error, and the file to be moved stays in the series.
  auto blocked = Relocate({{"data", At("blocker/sub"), ""}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Exists(At("S1/data/a.cfg")));
  // The built-in relocation comes after and does not run.
  EXPECT_TRUE(Exists(At("S1/stratock/tolvar-boot.exe")));
  EXPECT_FALSE(Exists(BootstrapperPath()));
}

// A relocation whose source leaves the series, or whose destination leaves the folder its
// placeholder names or the machine, by its text or through a link, is refused before any
// relocation has moved a file.
TEST_F(RelocationTest, RelocationsThatLeaveTheirFolderAreRefusedBeforeAnythingMoves) {
  struct Case {
    std::string name;
    // The relocation is built by a function because it depends on the marker folder, which is new
    // in each round, and because the link case has to add its link to a series that is already
    // deployed.
    std::function<model::Relocation(const std::string& out)> relocation;
  };
  const std::vector<Case> cases = {
      {"source climbing out",
       [this](const std::string& out) {
         // Written as a Windows package writes it.
         std::string climb = fs::path(out).lexically_relative(LatestFolder()).string();
         // As an example, /t/out seen from /t/p/latest is "../../out", which becomes "..\..\out".
         // A check that knew only forward slashes would take this for a plain name.
         std::replace(climb.begin(), climb.end(), '/', '\\');
         return model::Relocation{climb, "%INSTALL_DIR%/docs", ""};
       }},
      {"absolute destination outside",
       [](const std::string& out) { return model::Relocation{"docs", out + "/y", ""}; }},
      {"destination climbing out of the product folder",
       [this](const std::string& out) {
         // The text begins with the permitted placeholder and leaves its folder only through the
         // ".." parts that follow, so looking at the beginning is not enough.
         return model::Relocation{
             "docs", "%INSTALL_DIR%/" + fs::path(out).lexically_relative(product_).string(), ""};
       }},
      {"destination climbing out of the working folder",
       [](const std::string&) { return model::Relocation{"docs", "%WORKING_DIR%/../x", ""}; }},
      {"relative destination", [](const std::string&) { return model::Relocation{"docs", "x", ""}; }},
      {"source through a link of the image",
       [this](const std::string& out) {
         // The source "linked" has nothing suspicious in its text. Only the link on disk leads out
         // of the series.
         fs::create_directory_symlink(out, At("S1/linked"));
         return model::Relocation{"linked", "%INSTALL_DIR%/docs", ""};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MarkerFolder out;
    // Starting again from an empty product folder removes what earlier cases left, such as the
    // link inside the series. remove_all deletes a link itself and does not enter its target.
    fs::remove_all(product_);
    DeploySeries("S1");
    WriteFile("S1/docs/a.txt", "docs");
    // A valid relocation comes first on purpose. If each one were checked only when its turn came,
    // docs would already have moved by the time the second was refused.
    auto refused = Relocate({{"docs", "%INSTALL_DIR%/docs", ""}, c.relocation(out.path())});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(out.Unchanged());
    EXPECT_TRUE(Exists(At("S1/docs/a.txt")));
    EXPECT_FALSE(Exists(At("docs")));
    EXPECT_TRUE(Exists(At("S1/stratock/tolvar-boot.exe")));
  }
}

// An entry moved into the product folder itself may not take the place of one the engine
// keeps there, under any spelling Windows takes for the same name: the relocation is refused
// before any relocation has moved a file. Names that only resemble them move.
TEST_F(RelocationTest, EntriesOfTheEngineAreNeverReplaced) {
  struct Case {
    std::string entry, filter, dest;
    bool refused;
  };
  const Case cases[] = {
      {"latest", "latest", "%INSTALL_DIR%", true},
      {"latest.old", "", "%INSTALL_DIR%/", true},
      {"stratock", "stratock", "%INSTALL_DIR%", true},
      {"S1", "S*", "%INSTALL_DIR%", true},
      {"s12", "*", "%INSTALL_DIR%/docs/..", true},
      {"LATEST", "[", "%INSTALL_DIR%", true},
      {"latest.", "latest*", "%INSTALL_DIR%", true},
      {"Latest", "", "", true},  // the product folder named by its path
      {"S1x", "", "%INSTALL_DIR%", false},
      {"latest.txt", "", "%INSTALL_DIR%", false},
      {"latest", "*.txt", "%INSTALL_DIR%", false},  // not matched: not moved
      {"latest", "", "%INSTALL_DIR%/sub", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.filter + " " + c.dest);
    fs::remove_all(product_);
    DeploySeries("S1");
    WriteFile("S1/docs/a.txt", "docs");
    WriteFile("S1/evil/" + c.entry, "not the engine's");
    const std::string dest = c.dest.empty() ? product_ : c.dest;
    Status relocated = Relocate({{"docs", "%INSTALL_DIR%/docs", ""}, {"evil", dest, c.filter}});
    EXPECT_TRUE(fs::is_symlink(At("latest")));
    if (c.refused) {
      ASSERT_FALSE(relocated);
      EXPECT_THAT(relocated.error().message(),
                  HasSubstr("would replace " + c.entry + ", which the engine keeps"));
      EXPECT_TRUE(Exists(At("S1/evil/" + c.entry)));
      EXPECT_FALSE(Exists(At("docs")));
      EXPECT_TRUE(Exists(At("S1/stratock/tolvar-boot.exe")));
    } else {
      ASSERT_TRUE(relocated) << relocated.error().message();
      EXPECT_EQ(ReadAll(At("docs/a.txt")), "docs");
    }
  }
}

// Links in the series are never followed nor carried along; a link where the product-level
// "stratock" folder belongs is removed and the bootstrapper lands in a folder of the suite.
TEST_F(RelocationTest, LinksAreNeitherFollowedNorCarriedAlong) {
  testing::MarkerFolder out;
  DeploySeries("S1");
  WriteFile("S1/docs/a.txt", "docs");
  // The name matches *.txt, so the pattern would let it through. It is left behind only because it
  // is a link.
  fs::create_symlink(out.path() + "/a.txt", At("S1/docs/linked.txt"));
  // Were this link kept, the bootstrapper would be written through it into the marker folder,
  // which the check on that folder would reveal.
  fs::create_directory_symlink(out.path(), At("stratock"));

  Status relocated = Relocate({{"docs", "%INSTALL_DIR%/docs", "*.txt"}});
  ASSERT_TRUE(relocated) << relocated.error().message();

  EXPECT_TRUE(out.Unchanged());
  EXPECT_EQ(ReadAll(At("docs/a.txt")), "docs");
  EXPECT_FALSE(Exists(At("docs/linked.txt")));
  // The link is not merely missing at the destination: it still stands in the series, as a link.
  EXPECT_TRUE(fs::is_symlink(At("S1/docs/linked.txt")));
  EXPECT_FALSE(fs::is_symlink(At("stratock")));
  EXPECT_EQ(ReadAll(BootstrapperPath()), "bootstrapper of S1");
  EXPECT_THAT(LogLines(), Contains(HasSubstr("removing the link " + At("stratock"))));
}

TEST_F(RelocationTest, PlaceholdersAreResolvedInEveryField) {
  // Source, destination and pattern are each expanded: with A as "one", "%A%\x" becomes "one\x"
  // and "%A%*" becomes "one*". Fields without placeholders, empty ones included, come back
  // unchanged.
  auto resolved = resolveRelocationPlaceholders(
      {{"%A%\\x", "%B%", "%A%*"}, {"plain", "", ""}}, {{"A", "one"}, {"B", "two"}});
  EXPECT_THAT(resolved, ElementsAre(model::Relocation{"one\\x", "two", "one*"},
                                    model::Relocation{"plain", "", ""}));
}

TEST_F(RelocationTest, SharedPlaceholders) {
  model::Manifest manifest;
  manifest.PackageVersion = "2024.3.1";
  // This is one byte short of 1024 * 1024. Divided by 1024 it gives 1023 and a remainder that is
  // dropped, so the expected "1023" shows that the size is rounded down.
  manifest.SizeOnDisk = 1048575;
  auto placeholders = GetSharedPlaceholders(manifest);
  EXPECT_EQ(placeholders, (model::Placeholders{
                              {"INSTALL_DIR", product_},
                              {"STRATOCK_DIR", "stratock"},
                              {"WORKING_DIR", environment::WorkingFolder()},
                              {"STRATOCK_KEY", "SOFTWARE\\Norvane\\Tolvar Stratock"},
                              {"UNINSTALL_KEY",
                               "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar "
                               "Stratock"},
                              {"GLOBAL_VERSION", "2024.3.1"},
                              {"ESTIMATED_SIZE", "1023"},
                              {"BOOTSTRAPPER_NAME", "tolvar-boot.exe"},
                          }));
  // The custom folder affects later calls without being passed to them, so the same manifest now
  // gives another INSTALL_DIR. The test clears it again before ending, which keeps it from
  // reaching other tests.
  SetCustomInstallationFolder(root_ + "/Elsewhere");
  EXPECT_EQ(GetSharedPlaceholders(manifest)["INSTALL_DIR"], root_ + "/Elsewhere");
  SetCustomInstallationFolder("");
}

TEST(FileNamePatternTest, MatchesLikeFileNamePatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // A pattern has to cover the whole name. In "a*b*c" against "axxbyyc" the stars take "xx" and
  // "yy"; without the final "c" there is no match. Inside brackets, both "!" and "^" negate, a "]"
  // in first place is an ordinary member, and so is a "-" at the end.
  const Case cases[] = {
      {"tolvar-boot.exe", "tolvar-boot.exe", true},
      {"tolvar-boot.exe", "Tolvar-Boot.exe", false},  // case-sensitive
      {"tolvar-boot.exe", "tolvar-boot.exe.bak", false},  // the whole name
      {"*.exe", "setup.exe", true},
      {"*.exe", ".exe", true},
      {"*.exe", "setup.exe.old", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?.dll", "a.dll", true},
      {"?.dll", "ab.dll", false},
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[a-c]x", "cx", true},
      {"[!a-c]x", "cx", false},
      {"[^a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"x*y", "x/y", false},  // '*' never takes a separator
  };
  for (const auto& c : cases) {
    auto matched = MatchFileNamePattern(c.pattern, c.name);
    // A malformed pattern is an error and not a mere mismatch, so the two are told apart before
    // the result is read.
    ASSERT_TRUE(matched) << c.pattern;
    EXPECT_EQ(*matched, c.matches) << c.pattern << " against " << c.name;
  }
  // Each of these is cut short: a class that is never closed, or a backslash with nothing after
  // it. In "[!]" the bracket after the negation counts as a member, as in "[]]", so that class
  // stays open too.
  for (const char* invalid : {"[", "[abc", "a\\", "[!]", "*[x"}) {
    auto matched = MatchFileNamePattern(invalid, "anything");
    ASSERT_FALSE(matched) << invalid;
    EXPECT_EQ(matched.error().message(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace tolvar::deployment
