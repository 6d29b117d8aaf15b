// Directory links on the Win32 backend: a link is made and read back, or the failure says
// why; what is at the link's name is never replaced; renaming and removing a link act on the
// link, never on the folder it names.
#include <gtest/gtest.h>

#include "host_link.h"
#include "platform/files.h"
#include "platform/win32/links.h"
#include "support/windows_test.h"

namespace tolvar::platform {
namespace {

using tolvar::testing::Exists;
using tolvar::testing::ReadFile;
using tolvar::testing::UnderWine;
using tolvar::testing::WindowsTempFolder;
using tolvar::testing::WineNote;
using tolvar::testing::WriteFile;

// Gives each test a temporary folder holding S1, the folder that links point at, with one known
// file inside. Tests create, rename or remove links to it and then call ExpectSeriesUntouched,
// which reveals an operation that went through the link to the folder. Where Wine and Windows
// differ, a test branches on UnderWine and states the outcome expected on each.
class Win32LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    series_ = folder_.Path("S1");
    WriteFile(JoinPath(series_, "file.txt"), "series one");
  }

  // A directory link at `link` naming `target` by whatever means this system offers: the
  // backend's own call on Windows, the Linux side under Wine (where the call makes none).
  static void MakeAnyLink(const std::string& link, const std::string& target) {
    // The ASSERT macros return from this helper only, so a calling test runs on after a failure
    // here.
    Status made = UnderWine() ? testing::MakeHostLink(link, target) : CreateSymbolicLinkW(link, target);
    ASSERT_TRUE(made) << made.error().message();
    // Lstat describes the entry itself and does not follow it, so isSymlink tells a real link from
    // a plain folder of the same name.
    auto info = Lstat(link);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->isSymlink);
  }

  // The series is where it was, whole.
  void ExpectSeriesUntouched() const {
    // Lstat also catches the case where a link now stands in the place of S1. The file is read as
    // well, because a removal that went through a link could empty the folder and leave it
    // standing.
    auto info = Lstat(series_);
    ASSERT_TRUE(info) << "the folder the link names is gone";
    EXPECT_TRUE(info->isDirectory);
    EXPECT_FALSE(info->isSymlink);
    EXPECT_EQ(ReadFile(JoinPath(series_, "file.txt")), "series one");
  }

  WindowsTempFolder folder_;
  std::string series_;
};

TEST_F(Win32LinksTest, LinkIsMadeAndReadBackOrTheFailureSaysNoLinkExists) {
  const std::string latest = folder_.Path("latest");
  Status made = CreateSymbolicLinkW(latest, series_);
  if (UnderWine()) {
    WineNote("CreateSymbolicLinkW returns TRUE and makes no link: the backend reports it");
    ASSERT_FALSE(made);
    // The whole sentence with the path is matched, the same wording that CheckDirectoryLink gives
    // for a missing link.
    EXPECT_NE(made.error().message().find(
                  "the system reported the directory link as created, but no link exists at " + latest),
              std::string::npos)
        << made.error().message();
    EXPECT_FALSE(Exists(latest));
  } else {
    ASSERT_TRUE(made) << made.error().message();
    auto read = ReadLink(latest);
    ASSERT_TRUE(read) << read.error().message();
    // The target must come back exactly as it was passed in, with the same separators and no added
    // prefix.
    EXPECT_EQ(*read, series_);
    EXPECT_EQ(ReadFile(JoinPath(latest, "file.txt")), "series one");
  }
  ExpectSeriesUntouched();
}

TEST_F(Win32LinksTest, WhateverIsAtTheNameIsRefusedAsExisting) {
  const std::string folder = folder_.Path("occupied");
  const std::string file = folder_.Path("occupied.txt");
  ASSERT_TRUE(CreateDirectories(folder));
  WriteFile(file, "x");
  // There is no Wine branch here: an occupied name has to give the same error on both systems,
  // even though Wine would otherwise report success. The Lstat that follows shows that the folder
  // or file was not turned into a link.
  for (const std::string& at : {folder, file}) {
    Status made = CreateSymbolicLinkW(at, series_);
    ASSERT_FALSE(made) << at;
    EXPECT_EQ(made.error().OSCode(), kErrorAlreadyExists) << made.error().message();
    auto info = Lstat(at);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->isSymlink) << at;
  }
  ExpectSeriesUntouched();
}

TEST_F(Win32LinksTest, LinkCheckRefusesWhatIsNotTheAskedLink) {
  // Nothing, or a plain folder, where a link was reported made.
  for (const std::string& at : {folder_.Path("missing"), series_}) {
    // The second case asks whether S1 is a link to S1. A plain folder must count as no link even
    // when it is the very folder asked for, hence the same message as for an empty place.
    Status checked = win32::CheckDirectoryLink(at, series_);
    ASSERT_FALSE(checked) << at;
    EXPECT_EQ(checked.error().message(),
              "the system reported the directory link as created, but no link exists at " + at);
  }
  // A link that names another folder, or that cannot be read back.
  const std::string other = folder_.Path("S2");
  ASSERT_TRUE(CreateDirectories(other));
  const std::string link = folder_.Path("elsewhere");
  // The link names S2 while the check below asks for S1. On Windows the two are compared, and the
  // message gives the link, the target found and the target wanted, in that order. Under Wine the
  // check ends earlier, when reading the link fails.
  MakeAnyLink(link, other);
  Status checked = win32::CheckDirectoryLink(link, series_);
  ASSERT_FALSE(checked);
  if (UnderWine()) {
    WineNote("a link made on the Linux side is a reparse point that cannot be read back (4390)");
    EXPECT_NE(checked.error().message().find("cannot be read back"), std::string::npos);
    EXPECT_NE(checked.error().message().find(FormatMessageW(kErrorNotAReparsePoint)), std::string::npos)
        << checked.error().message();
  } else {
    EXPECT_EQ(checked.error().message(),
              "the directory link at " + link + " points at " + other + ", not at " + series_);
  }
}

TEST_F(Win32LinksTest, JunctionNamesTheFolderOrLeavesNothing) {
  const std::string junction = folder_.Path("junction");
  // Reparse data can only be set on a directory that already exists, so a refusal comes after that
  // directory was made. The check that nothing exists at the junction's name shows that it is
  // taken away again.
  Status made = win32::CreateJunction(junction, series_);
  if (UnderWine()) {
    WineNote("FSCTL_SET_REPARSE_POINT is refused with error 50: no junction can be made");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().OSCode(), kErrorNotSupported) << made.error().message();
    EXPECT_FALSE(Exists(junction));
  } else {
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(win32::CheckDirectoryLink(junction, series_));
    EXPECT_EQ(ReadFile(JoinPath(junction, "file.txt")), "series one");
    // RemoveAll must drop the junction without descending into it. If it went inside, file.txt
    // would be gone and ExpectSeriesUntouched would fail.
    ASSERT_TRUE(RemoveAll(junction));
    EXPECT_FALSE(Exists(junction));
  }
  ExpectSeriesUntouched();
}

TEST_F(Win32LinksTest, RenameActsOnTheLinkNeverThroughIt) {
  const std::string latest = folder_.Path("latest");
  const std::string old = folder_.Path("latest.old");
  MakeAnyLink(latest, series_);
  // If the move followed the link, S1 itself would end up as latest.old and the final check would
  // find no folder at its old place. A refusal must leave both names as they were: latest present,
  // latest.old absent.
  Status moved = MoveFileExW(latest, old);
  if (UnderWine()) {
    WineNote("MoveFileExW on a link moves the folder it names: the backend refuses a link it cannot read");
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().message().find("does not read this link back"), std::string::npos)
        << moved.error().message();
    EXPECT_TRUE(Lstat(latest).has_value());
    EXPECT_FALSE(Exists(old));
  } else {
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_FALSE(Exists(latest));
    auto read = ReadLink(old);
    ASSERT_TRUE(read) << read.error().message();
    // The link must still name S1 after the move, since only its own name has changed.
    EXPECT_EQ(*read, series_);
  }
  ExpectSeriesUntouched();
}

TEST_F(Win32LinksTest, RemovalActsOnTheLinkNeverThroughIt) {
  // A link to a folder with content, and one to an empty folder (which a removal reaching
  // through the link would take away).
  const std::string empty = folder_.Path("S2");
  ASSERT_TRUE(CreateDirectories(empty));
  const std::string toSeries = folder_.Path("latest");
  const std::string toEmpty = folder_.Path("latest.old");
  MakeAnyLink(toSeries, series_);
  MakeAnyLink(toEmpty, empty);

  // The two calls cover different dangers: RemoveAll could delete the contents of S1 through the
  // link, while RemoveDirectoryW takes only empty folders and so could harm only S2. Both run
  // before the branch, so each system's expectations apply to the same two results.
  Status all = RemoveAll(toSeries);
  Status directory = RemoveDirectoryW(toEmpty);
  if (UnderWine()) {
    WineNote("RemoveDirectoryW on a link removes the folder it names when that is empty: the "
             "backend refuses a link it cannot read");
    ASSERT_FALSE(all);
    ASSERT_FALSE(directory);
    EXPECT_NE(directory.error().message().find("does not read this link back"), std::string::npos)
        << directory.error().message();
    // A refused removal must leave the links themselves in place too, not only the folders they
    // name.
    EXPECT_TRUE(Lstat(toSeries).has_value());
    EXPECT_TRUE(Lstat(toEmpty).has_value());
  } else {
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_TRUE(directory) << directory.error().message();
    EXPECT_FALSE(Exists(toSeries));
    EXPECT_FALSE(Exists(toEmpty));
  }
  ExpectSeriesUntouched();
  // ExpectSeriesUntouched looks only at S1, so the empty folder needs its own check.
  auto info = Lstat(empty);
  ASSERT_TRUE(info) << "the empty folder the link names is gone";
  EXPECT_TRUE(info->isDirectory);
}

}  // namespace
}  // namespace tolvar::platform
