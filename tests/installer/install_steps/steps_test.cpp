// The install action's pure decisions: the combination argument, release dates,
// installation identifiers, and which installed package a delta may start from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/deployment/delta/delta.h"
#include "common/deployment/paths.h"
#include "common/utils/text.h"
#include "installer/install/steps.h"
#include "support/temp_machine.h"

namespace tolvar::install {
namespace {

using namespace std::chrono;

TEST(ReleaseDate, Layouts) {
  struct Case {
    const char* text;
    bool found;
    int y;
    unsigned m, d;
  } cases[] = {
      {"15012024", true, 2024, 1, 15},  {"15.01.2024", true, 2024, 1, 15},
      {"29022024", true, 2024, 2, 29},  {"29022023", false, 0, 0, 0},
      {"2024-01-15", false, 0, 0, 0},   {"1.1.2024", false, 0, 0, 0},
      {"32012024", false, 0, 0, 0},     {"master", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto [found, date] = tryParseReleaseDate(c.text);
    EXPECT_EQ(found, c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(date, sys_days(year{c.y} / month{c.m} / day{c.d})) << c.text;
    }
  }
}

TEST(CombineInstall, PiecesBecomeForcedValues) {
  struct Case {
    const char* combination;
    const char* version;
    const char* distribution;
    const char* channel;
  } cases[] = {
      // The date asks for packages released before the end of that day.
      {"15.01.2024-master-public", "20240116", "master", "public"},
      {"31122023-beta-dev", "20240101", "beta", "dev"},
      {"2.3.1-norvane", "2.3.1", "", "norvane"},
      // A second channel is ignored; the later of a date and a version wins.
      {"public-dev", "", "", "public"},
      {"15.01.2024-2.3.1", "2.3.1", "", ""},
  };
  for (const Case& c : cases) {
    Function record;
    record.Opts.CombineInstall = c.combination;
    handleCombineInstall(record);
    EXPECT_EQ(record.Opts.ForcedVersion, c.version) << c.combination;
    EXPECT_EQ(record.Opts.ForcedDistribution, c.distribution) << c.combination;
    EXPECT_EQ(record.Opts.ForcedChannel, c.channel) << c.combination;
  }

  // With no combination set, a version forced by other means must survive the call.
  Function untouched;
  untouched.Opts.ForcedVersion = "1.0.0";
  handleCombineInstall(untouched);
  EXPECT_EQ(untouched.Opts.ForcedVersion, "1.0.0");
}

// The package request names the installed package only when the installed folder keeps its
// image and the image is known to be that package.
TEST(DeltaStart, TheInstalledImageIsNamedOnlyWhenItIsKnown) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // "X.wim.digest" is a proof of X.wim's size
    const char* expected;
  } cases[] = {
      {"image beside its package", {"A.wim.zst", "A.wim"}, "A"},
      {"rebuilt image with its proof", {"A.wim", "A.wim.digest"}, "A"},
      {"package without image", {"A.wim.zst"}, ""},
      {"image alone", {"A.wim"}, ""},
      {"proof of another size", {"A.wim", "A.wim.digest:7"}, ""},
      {"two images", {"A.wim.zst", "A.wim", "B.wim.zst", "B.wim"}, ""},
      {"a delta package's files", {"A@B@delta.hpatch.zst", "A@B@delta.hpatch"}, ""},
      {"nothing", {}, ""},
  };
  tolvar::testing::TempMachine machine;
  const std::filesystem::path folder = deployment::InstalledSourceFolder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, since a leftover image or package would change which
    // package is named.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (std::string file : c.files) {
      // Cuts the name at ".digest", so "A.wim.digest:7" leads back to A.wim. A name without it is
      // kept whole.
      const std::string image = (folder / file.substr(0, file.find(".digest"))).string();
      if (file.find(".digest") != std::string::npos) {
        // The image must already exist here, so a case lists A.wim before its proof. Its content
        // "image A.wim" has 11 bytes, so a proof of 7 cannot match.
        const uint64_t size = file.ends_with(":7") ? 7 : std::filesystem::file_size(image);
        ASSERT_TRUE(delta::WriteImageProof(image, {size, "sha256", std::string(64, 'a')}));
      } else {
        // The temporary stream closes at the end of the statement, so the full size is on disk
        // when a later proof reads it.
        std::ofstream(folder / file) << "image " << file;
      }
    }
    EXPECT_EQ(installedPackageForDelta(Logger()), c.expected);
  }
}

// Upper case, braces, the urn prefix and missing hyphens all reduce to the same lower-case,
// hyphenated text.
TEST(InstallationID, CanonicalFormsAndNewIdentifiers) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* text :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "6ba7b8109dad11d180b400c04fd430c8"}) {
    EXPECT_EQ(canonicalUuid(text), canonical) << text;
  }
  // Refused text gives an empty string. The last entry has the right length and only hexadecimal
  // digits, but its first hyphen is one place late.
  for (const char* text : {"", "not-a-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430cz",
                           "6ba7b8109-dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_EQ(canonicalUuid(text), "") << text;
  }
  auto made = utils::NewUuid();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(canonicalUuid(*made), *made);
  // Index 14 follows two groups of 8 and 4 digits and two hyphens, so it is the first digit of the
  // third group.
  EXPECT_EQ((*made)[14], '4');  // version 4
  EXPECT_NE(*utils::NewUuid(), *made);
}

}  // namespace
}  // namespace tolvar::install
