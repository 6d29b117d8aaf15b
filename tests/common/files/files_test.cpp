/*
 * Checks the file helpers on real temporary folders: queries, writing, removal, moving, copying,
 * listing, attributes, error codes, drives and lock files. Many tests first set up an obstacle,
 * such as a read-only flag, a folder in the target's place or a link, and then check both the
 * outcome and what had to stay untouched. Where Wine does not produce the obstacle, the test
 * probes for that, notes the departure and adapts its expectation. Tests of waiting use a fake
 * clock, while those that change machine settings or use its temporary folder create a TempMachine
 * first.
 */
#include "common/utils/files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/files/temp_folder.h"
#include "common/utils/files_retry.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "support/host/host.h"
#include "support/temp_machine.h"
#include "support/test_support.h"

namespace tolvar::utils {
namespace {

namespace p = platform;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr p::DWORD kReadOnly = p::kFileAttributeReadonly;
constexpr p::DWORD kHidden = p::kFileAttributeHidden;

// A failed read returns the error text in angle brackets, so a comparison fails with the reason
// visible and no missing value is dereferenced.
std::string Content(const std::string& path) {
  auto bytes = Read(path);
  if (!bytes) return "<" + bytes.error().message() + ">";
  return std::string(bytes->begin(), bytes->end());
}

// Sets the attributes to exactly the given combination, unlike setFileAttribute, which adds one to
// those present. A failing ASSERT leaves only this helper, and the calling test goes on.
void Flag(const std::string& path, p::DWORD attributes) {
  ASSERT_TRUE(p::SetFileAttributesW(path, attributes).has_value()) << path;
}

// A failed query is recorded as a test failure and then counts as "not set", because a function
// returning bool cannot use ASSERT.
bool HasAttribute(const std::string& path, p::DWORD attribute) {
  auto has = hasFileAttribute(path, attribute);
  EXPECT_TRUE(has.has_value()) << path;
  return has.value_or(false);
}

// Creates missing parents too, so one call can build a nested tree.
void MakeFolder(const std::string& path) {
  ASSERT_TRUE(p::CreateDirectories(path).has_value()) << path;
}

// Whether the path itself (a link not followed) is there.
bool Present(const std::string& path) { return p::Lstat(path).has_value(); }

// The emulated machine keeps the host's permission bits; Windows has the read-only
// attribute in their place.
bool PlatformHasModes() { return p::kPathSeparator == '/'; }

// Called where Wine behaves differently from what a test is built on, so that the run says which
// part was checked in another way.
void NoteWine(const std::string& what) { tolvar::testing::NoteWineDeparture(what); }

TEST(Queries, ExistsFolderEmptySize) {
  TempFolder dir;
  const std::string file = dir.Path("f.txt");
  const std::string folder = dir.Path("sub");
  ASSERT_TRUE(Write(file, std::string_view("12345")).has_value());
  MakeFolder(folder);

  // The fallback in value_or is the opposite of the expected answer throughout this test, so an
  // error cannot pass for a correct result.
  EXPECT_EQ(Exists(file).value_or(false), true);
  EXPECT_EQ(Exists(folder).value_or(false), true);
  // A missing path, even one with a missing parent, is a normal "no" and not an error.
  auto missing = Exists(dir.Path("nope/deeper"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);

  EXPECT_TRUE(IsFolder(folder).value_or(false));
  EXPECT_FALSE(IsFolder(file).value_or(true));
  // IsFolder, unlike Exists, reports a missing path as an error.
  EXPECT_TRUE(IsOSErrorCode(IsFolder(dir.Path("nope")).error(), p::kErrorFileNotFound));

  EXPECT_TRUE(IsFolderEmpty(folder).value_or(false));
  // A missing folder counts as empty, so callers cannot take "empty" to mean that it exists.
  EXPECT_TRUE(IsFolderEmpty(dir.Path("nope")).value_or(false));
  EXPECT_FALSE(IsFolderEmpty(dir.Root()).value_or(true));

  EXPECT_EQ(GetFileSize(file).value_or(-1), 5);
  EXPECT_FALSE(GetFileSize(dir.Path("nope")).has_value());
}

TEST(Write, CreatesParentsAndReplaces) {
  TempFolder dir;
  const std::string path = dir.Path("a/b/c.txt");
  ASSERT_TRUE(Write(path, std::string_view("first, longer")).has_value());
  // The second text is shorter on purpose: without truncation the file would read "second longer".
  ASSERT_TRUE(Write(path, std::string_view("second")).has_value());
  EXPECT_EQ(Content(path), "second");
  if (PlatformHasModes()) {
    auto info = p::Stat(path);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->mode & 0777, 0644u);
  } else {
    EXPECT_FALSE(HasAttribute(path, kReadOnly));  // writable by whoever may read it
  }
}

TEST(Write, FlaggedFileIsRewrittenAndStaysHidden) {
  TempFolder dir;
  const std::string path = dir.Path("settings.ini");
  ASSERT_TRUE(Write(path, std::string_view("old")).has_value());
  Flag(path, kReadOnly | kHidden);
  // Finds out whether the platform refuses to write a flagged file at all. If the open succeeds it
  // empties the file, which does no harm because Write replaces the content below.
  const bool refused = !p::File::Open(path, p::kOpenWriteOnly | p::kOpenTruncate).has_value();
  if (!refused) {
    ASSERT_TRUE(tolvar::testing::RunningUnderWine()) << "the platform should refuse writing a flagged file";
    NoteWine("a read-only file opens for writing (the test runs as the host's root): Write "
             "has no refusal to recover from and the file keeps its read-only flag");
  }

  ASSERT_TRUE(Write(path, std::string_view("new")).has_value());
  EXPECT_EQ(Content(path), "new");
  EXPECT_TRUE(HasAttribute(path, kHidden));
  // After a refusal Write has to lift the read-only flag to get through, and the flag stays off.
  // Without a refusal nothing touches it, so it is still set.
  EXPECT_EQ(HasAttribute(path, kReadOnly), !refused);
}

TEST(Write, TargetThatMayNotBeOverwrittenIsReplaced) {
  // Writing onto an empty folder is refused with access denied; the recovery deletes it.
  TempFolder dir;
  const std::string path = dir.Path("target");
  MakeFolder(path);
  Status written = Write(path, std::string_view("data"));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(Content(path), "data");

  const std::string other = dir.Path("other");
  MakeFolder(other);
  // CreateOpenFile recovers in the same way as Write when an empty folder stands in its place.
  auto file = CreateOpenFile(other);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(file->Write(std::string_view("x")).has_value());

  // A folder that cannot be removed is not replaced: the first error comes back.
  const std::string full = dir.Path("full");
  MakeFolder(dir.Path("full/inner"));
  Status refused = Write(full, std::string_view("data"));
  ASSERT_FALSE(refused.has_value());
  // The recovery fails because the folder is not empty, but the caller sees the refusal that
  // started it. The inner folder survives the attempt.
  EXPECT_TRUE(IsOSErrorCode(refused.error(), p::kErrorAccessDenied)) << refused.error().message();
  EXPECT_TRUE(IsFolder(dir.Path("full/inner")).value_or(false));
}

TEST(CreateOpenFile, TruncatesAndReadsBack) {
  TempFolder dir;
  const std::string path = dir.Path("f");
  ASSERT_TRUE(Write(path, std::string_view("previous content")).has_value());
  auto file = CreateOpenFile(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->Write(std::string_view("abc")).has_value());
  // After the write the position is 3, at the end of the file, so reading without going back would
  // return nothing. The buffer is larger than the text, so a count of 3 also shows that the old
  // content is gone.
  ASSERT_TRUE(file->Seek(0).has_value());
  uint8_t buffer[16];
  EXPECT_EQ(file->Read(buffer).value_or(0), 3u);
  EXPECT_TRUE(file->Close().has_value());
  EXPECT_EQ(Content(path), "abc");
}

TEST(Append, AddsToTheEnd) {
  TempFolder dir;
  const std::string path = dir.Path("log.txt");
  // The first call creates the file and the second one extends it.
  ASSERT_TRUE(Append(path, "one\r\n").has_value());
  ASSERT_TRUE(Append(path, "two\r\n").has_value());
  EXPECT_EQ(Content(path), "one\r\ntwo\r\n");
  // Append does not create missing parent folders, which Write does.
  EXPECT_FALSE(Append(dir.Path("missing/log.txt"), "x").has_value());
}

TEST(RemoveFile, PlainFlaggedAndMissing) {
  TempFolder dir;
  const std::string plain = dir.Path("plain");
  const std::string flagged = dir.Path("flagged");
  const std::string emptyFolder = dir.Path("empty");
  ASSERT_TRUE(Write(plain, std::string_view("x")).has_value());
  ASSERT_TRUE(Write(flagged, std::string_view("x")).has_value());
  Flag(flagged, kReadOnly | kHidden);
  MakeFolder(emptyFolder);

  // All four count as success: flags are overcome, an empty folder is removed like a file, and a
  // path that is already missing needs no work.
  for (const std::string& path : {plain, flagged, emptyFolder, dir.Path("missing")}) {
    Status removed = RemoveFile(path);
    EXPECT_TRUE(removed.has_value()) << path << ": " << removed.error().message();
    EXPECT_FALSE(Present(path)) << path;
  }

  MakeFolder(dir.Path("full/x"));
  // Only empty folders go this way; one with content is refused, so RemoveFile cannot delete a
  // tree by mistake.
  Status notEmpty = RemoveFile(dir.Path("full"));
  ASSERT_FALSE(notEmpty.has_value());
  EXPECT_TRUE(IsOSErrorCode(notEmpty.error(), p::kErrorDirNotEmpty));
}

TEST(SafeRemoval, DoublingWaitThenGivesUp) {
  // Number of checks that still see the name -> time waited, and checks made.
  struct Case {
    int present;
    std::chrono::milliseconds waited;
    int checks;
  } cases[] = {
      {0, 0ms, 1}, {1, 50ms, 2}, {3, 350ms, 4}, {6, 3150ms, 7}, {7, 6350ms, 7}, {100, 6350ms, 7},
  };
  // The pauses are 50, 100, 200, 400, 800, 1600 and 3200 ms, which add up to 6350. With three
  // sightings the wait is 50 + 100 + 200 = 350 ms and the fourth check ends it. After the seventh
  // pause the function returns without checking again, which is why 7 and 100 sightings give the
  // same numbers.
  for (const Case& c : cases) {
    ScopedFakeClock clock;
    int checks = 0;
    // The callback answers whether the name is still there, and counts its own calls.
    waitForRemoval([&] { return ++checks <= c.present; });
    EXPECT_EQ(clock.clock().Slept(), c.waited) << c.present;
    EXPECT_EQ(checks, c.checks) << c.present;
  }
}

TEST(SafeRemovalRealClock, WaitsUntilTheNameGoes) {
  const auto start = std::chrono::steady_clock::now();
  // With a name that goes after 120 ms, the checks at about 0 and 50 ms still see it and the one
  // at about 150 ms does not.
  waitForRemoval([&] { return std::chrono::steady_clock::now() - start < 120ms; });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 150ms);  // 50 + 100: the name went during the second pause
  EXPECT_LT(elapsed, 2s);
}

TEST(RemoveFolder, WholeTreeAndMissing) {
  TempFolder dir;
  MakeFolder(dir.Path("tree/a/b"));
  ASSERT_TRUE(Write(dir.Path("tree/a/b/f"), std::string_view("x")).has_value());
  ASSERT_TRUE(Write(dir.Path("tree/g"), std::string_view("x")).has_value());
  EXPECT_TRUE(RemoveFolder(dir.Path("tree")).has_value());
  EXPECT_FALSE(Present(dir.Path("tree")));
  // Removing a folder that is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(RemoveFolder(dir.Path("tree")).has_value());
}

// Flagged files refuse removal one by one; the folder's removal lifts their flags, or a
// series holding one could never be removed. Links are not followed.
TEST(RemoveFolder, FlaggedFilesGoWithTheirFolder) {
  TempFolder dir;
  const std::string outside = dir.Path("outside.txt");
  const std::string outsideFolder = dir.Path("outside");
  const std::string inOutsideFolder = dir.Path("outside/kept.txt");
  // The files outside the tree carry both flags as well, so the test notices a removal that
  // follows a link just to lift flags, even if it deletes nothing there.
  for (const std::string& path : {outside, inOutsideFolder}) {
    ASSERT_TRUE(Write(path, std::string_view("keep")).has_value());
    Flag(path, kReadOnly | kHidden);
  }
  const struct {
    const char* path;
    p::DWORD flags;
  } files[] = {
      {"tree/read-only", kReadOnly},
      {"tree/a/hidden", kHidden},
      {"tree/a/b/both", kReadOnly | kHidden},
      {"tree/a/b/plain", 0},
  };
  MakeFolder(dir.Path("tree/a/b"));
  for (const auto& file : files) {
    ASSERT_TRUE(Write(dir.Path(file.path), std::string_view("x")).has_value());
    if (file.flags != 0) Flag(dir.Path(file.path), file.flags);
  }
  // Lists the files that must come through unchanged. The one behind the file link joins only if
  // that link can be made.
  std::vector<std::string> kept = {inOutsideFolder};
  if (tolvar::testing::RunningUnderWine()) {
    NoteWine("a folder link made on the Linux side cannot be read back: RemoveFolder refuses "
             "it and leaves it (checked in a tree of its own)");
    const std::string link = dir.Path("linked/link-to-folder");
    MakeFolder(dir.Path("linked"));
    // The link gets a tree of its own because the refusal would otherwise keep the main tree from
    // being removed, and the flagged files could not be checked.
    ASSERT_TRUE(tolvar::testing::CreateFolderLinkForTests(link, outsideFolder));
    Status refused = RemoveFolder(dir.Path("linked"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("does not read this link back"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(Present(link));
  } else {
    ASSERT_TRUE(tolvar::testing::CreateFolderLinkForTests(dir.Path("tree/a/link-to-folder"), outsideFolder));
  }
  // The status is tested as a condition and stays in scope in the else branch, where its error
  // explains why there is no link.
  if (Status linked = tolvar::testing::CreateFileLinkForTests(dir.Path("tree/a/link-to-outside"), outside)) {
    kept.push_back(outside);
  } else {
    ASSERT_TRUE(tolvar::testing::RunningUnderWine()) << linked.error().message();
    NoteWine("no file link can be made (" + linked.error().message() +
             "): the tree holds no file link");
  }

  Status removed = RemoveFolder(dir.Path("tree"));
  EXPECT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(Present(dir.Path("tree")));
  for (const std::string& path : kept) {
    EXPECT_EQ(Content(path), "keep") << path;
    EXPECT_TRUE(HasAttribute(path, kReadOnly)) << path;
    EXPECT_TRUE(HasAttribute(path, kHidden)) << path;
  }

  // The retrying form succeeds at the first attempt instead of retrying for ever (a token
  // cancelled beforehand ends a retry after its first pause).
  ASSERT_TRUE(Write(dir.Path("tree2/f"), std::string_view("x")).has_value());
  Flag(dir.Path("tree2/f"), kReadOnly);
  ScopedFakeClock fake;
  CancellationToken cancelled;
  // If the first attempt failed, the cancelled token would end the call with an error after one
  // pause. Success with zero time slept therefore means that no retry took place.
  cancelled.Cancel();
  auto retried = RemoveFolderRetryWithError(cancelled, dir.Path("tree2"));
  EXPECT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_FALSE(Present(dir.Path("tree2")));
  EXPECT_EQ(fake.clock().Slept(), std::chrono::seconds(0));
}

TEST(Move, RenamesReplacingTargets) {
  TempFolder dir;
  const std::string source = dir.Path("s");
  const std::string target = dir.Path("t");
  ASSERT_TRUE(Write(source, std::string_view("src")).has_value());
  ASSERT_TRUE(Write(target, std::string_view("old")).has_value());
  // An existing target is replaced without an error.
  ASSERT_TRUE(Move(source, target).has_value());
  EXPECT_EQ(Content(target), "src");
  EXPECT_FALSE(Present(source));

  // A flagged target refuses a plain rename; Move replaces it and the result keeps the hidden
  // flag.
  const std::string probe = dir.Path("probe");
  ASSERT_TRUE(Write(probe, std::string_view("x")).has_value());
  Flag(target, kReadOnly | kHidden);
  // A plain rename serves as the probe for a refusal. If it goes through it has replaced the
  // target, so the block below builds the flagged target again before Move is tried.
  const bool refused = !p::MoveFileExW(probe, target).has_value();
  if (!refused) {
    ASSERT_TRUE(tolvar::testing::RunningUnderWine()) << "the platform should refuse replacing a flagged file";
    NoteWine("a rename replaces a read-only file, and the target's flags go with it: Move "
             "has no refusal to recover from");
    ASSERT_TRUE(Write(target, std::string_view("src")).has_value());
    Flag(target, kReadOnly | kHidden);
  }
  ASSERT_TRUE(Write(source, std::string_view("again")).has_value());
  Status moved = Move(source, target);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(Content(target), "again");
  // The hidden flag is carried over only as part of the recovery from a refusal. A rename that
  // goes straight through brings the source's own attributes, and the source has none of these
  // flags.
  EXPECT_EQ(HasAttribute(target, kHidden), refused);
  EXPECT_FALSE(HasAttribute(target, kReadOnly));

  Status missing = Move(dir.Path("missing"), target);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsOSErrorCode(missing.error(), p::kErrorFileNotFound));
  // A missing source is reported before the target is harmed: its content is still that of the
  // last successful move.
  EXPECT_EQ(Content(target), "again");
}

// /dev/shm is a separate volume from the temporary folder on the machines we test on.
bool OtherVolumeAvailable(const TempFolder& dir) {
  // A failed lookup counts as an empty name, so two failed lookups compare equal and the test is
  // skipped.
  return fs::is_directory("/dev/shm") &&
         p::GetVolumePathNameW("/dev/shm").value_or("") !=
             p::GetVolumePathNameW(dir.Root()).value_or("");
}

TEST(Move, FolderAcrossVolumesGoesThroughStagingCopy) {
  TempFolder dir;
  if (!OtherVolumeAvailable(dir)) GTEST_SKIP() << "no second volume";
  // Reuses the temporary folder's name on the other volume to keep this tree apart from others
  // there.
  const std::string other = "/dev/shm/" + fs::path(dir.Root()).filename().string();
  fs::create_directories(other + "/src/sub");
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // move reads the file.
  std::ofstream(other + "/src/sub/f.txt") << "payload";
  std::ofstream(other + "/src/top.txt") << "top";
  const std::string target = dir.Path("dst");

  // A staging copy left behind shows the name it uses: the copy refuses to go onto it.
  fs::create_directory(target + "~");
  // A folder cannot be renamed across volumes, so it is copied to the target's name plus "~"
  // first. A name that is already taken stops the move with the source still in place.
  Status blocked = Move(other + "/src", target);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "destination already exists");
  fs::remove(target + "~");

  Status moved = Move(other + "/src", target);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(Content(target + "/sub/f.txt"), "payload");
  EXPECT_EQ(Content(target + "/top.txt"), "top");
  // After success neither the staging name nor the source may remain; otherwise the move would be
  // only a copy.
  EXPECT_FALSE(fs::exists(target + "~"));
  EXPECT_FALSE(fs::exists(other + "/src"));

  // A single file goes the same way.
  std::ofstream(other + "/file.bin") << "bytes";
  ASSERT_TRUE(Move(other + "/file.bin", dir.Path("file.bin")).has_value());
  EXPECT_EQ(Content(dir.Path("file.bin")), "bytes");
  EXPECT_FALSE(fs::exists(other + "/file.bin"));
  EXPECT_FALSE(fs::exists(dir.Path("file.bin~")));
  // This tree lies outside dir, so it has to be removed by hand.
  fs::remove_all(other);
}

TEST(CopyFile, BytesAndPermissionBits) {
  TempFolder dir;
  const std::string source = dir.Path("tool.sh");
  std::string content;
  // The length is 17 bytes over 3 MiB, so copying in blocks of a round size ends with a partial
  // one. The values repeat every 251 bytes, which does not divide a power of two, so a block that
  // is lost, doubled or swapped changes the content.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) content.push_back(static_cast<char>(i * 7 % 251));
  ASSERT_TRUE(Write(source, content).has_value());
  // This is mode 0750, different from the 0644 that Write gives the target, so equal permissions
  // at the end can only come from the copy.
  fs::permissions(source, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  const std::string target = dir.Path("copy.sh");
  ASSERT_TRUE(Write(target, std::string_view("an older and different content")).has_value());
  ASSERT_TRUE(CopyFile(source, target).has_value());
  EXPECT_EQ(Content(target), content);
  EXPECT_EQ(fs::status(target).permissions(), fs::status(source).permissions());

  Status missing = CopyFile(dir.Path("missing"), dir.Path("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsOSErrorCode(missing.error(), p::kErrorFileNotFound));
  // A failed copy must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(dir.Path("x")));
}

TEST(CopyFolder, CopiesTreeSkipsLinksRefusesExistingTarget) {
  TempFolder dir;
  ASSERT_TRUE(Write(dir.Path("src/a/b/deep.txt"), std::string_view("deep")).has_value());
  ASSERT_TRUE(Write(dir.Path("src/top.txt"), std::string_view("top")).has_value());
  // The link points at a sibling folder; following it would copy the contents of "a" a second
  // time.
  ASSERT_TRUE(tolvar::testing::CreateFolderLinkForTests(dir.Path("src/link"), dir.Path("src/a")));

  // The doubled separator, the dot and the trailing slash must not end up in the result, which is
  // looked up under plain "dst".
  ASSERT_TRUE(CopyFolder(dir.Path("src"), dir.Path("dst//./")).has_value());
  EXPECT_EQ(Content(dir.Path("dst/a/b/deep.txt")), "deep");
  EXPECT_EQ(Content(dir.Path("dst/top.txt")), "top");
  EXPECT_FALSE(Present(dir.Path("dst/link")));

  MakeFolder(dir.Path("existing"));
  // Even an empty folder counts as an existing target, because the copy does not merge into what
  // is there.
  Status existing = CopyFolder(dir.Path("src"), dir.Path("existing"));
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().message(), "destination already exists");
  EXPECT_TRUE(IsFolderEmpty(dir.Path("existing")).value_or(false));

  Status notFolder = CopyFolder(dir.Path("src/top.txt"), dir.Path("other"));
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_EQ(notFolder.error().message(), "source is not a directory");
  EXPECT_FALSE(CopyFolder(dir.Path("missing"), dir.Path("other")).has_value());
}

TEST(ListFolder, DepthFirstWithPrefixRemoved) {
  TempFolder dir;
  const std::string root = dir.Path("root");
  MakeFolder(dir.Path("root/b/d"));
  // The files are created in another order than the expected one, so the listing cannot pass by
  // repeating the order of creation.
  for (const char* file : {"root/b/c.txt", "root/a.txt", "root/b/d/e.txt"}) {
    ASSERT_TRUE(Write(dir.Path(file), std::string_view()).has_value());
  }

  // The first argument is the prefix to cut off and the second the folder to list. A folder comes
  // just before its contents, the root itself is not listed, and the separator after the prefix
  // stays, giving "/a.txt".
  EXPECT_THAT(listFolder(root, root).value_or(std::vector<std::string>{}),
              ElementsAre(NativePath("/a.txt"), NativePath("/b"), NativePath("/b/c.txt"),
                          NativePath("/b/d"), NativePath("/b/d/e.txt")));
  // A prefix that does not match leaves the full paths.
  EXPECT_THAT(listFolder(NativePath("/elsewhere"), dir.Path("root/b/d"))
                  .value_or(std::vector<std::string>{}),
              ElementsAre(dir.Path("root/b/d/e.txt")));
  // A missing folder gives an empty list and not an error.
  auto missing = listFolder(root, dir.Path("root/missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(Attributes, SetTestAndClear) {
  TempFolder dir;
  const std::string path = dir.Path("f");
  ASSERT_TRUE(Write(path, std::string_view("x")).has_value());
  EXPECT_FALSE(HasAttribute(path, kHidden));
  ASSERT_TRUE(setFileAttribute(path, kHidden).has_value());
  // Setting a second attribute must keep the first, and clearing one below must leave the other,
  // so the functions change a single bit of the current value.
  ASSERT_TRUE(setFileAttribute(path, kReadOnly).has_value());
  EXPECT_TRUE(HasAttribute(path, kHidden));
  EXPECT_TRUE(HasAttribute(path, kReadOnly));
  ASSERT_TRUE(removeFileAttribute(path, kHidden).has_value());
  EXPECT_FALSE(HasAttribute(path, kHidden));
  EXPECT_TRUE(HasAttribute(path, kReadOnly));
  // A missing file is an error here and not "attribute not set".
  EXPECT_FALSE(hasFileAttribute(dir.Path("missing"), kHidden).has_value());
}

TEST(OSErrors, CodesThroughWrappersAndPrettyText) {
  const Error os = Error::OS(5, "Access is denied.");
  const Error path = Error::PathError("open", "C:/x", os);
  const Error link = Error::LinkError("rename", "a", "b", os);
  // Wrapf makes a new error that only mentions the old one in its text, so the code can no longer
  // be found through it.
  const Error wrapped = Wrapf(path, "while doing: {}", path);

  EXPECT_TRUE(IsOSErrorCode(os, 5));
  EXPECT_TRUE(IsOSErrorCode(path, 5));
  EXPECT_TRUE(IsOSErrorCode(link, 5));
  EXPECT_FALSE(IsOSErrorCode(path, 2));
  EXPECT_FALSE(IsOSErrorCode(wrapped, 5));  // only path and link errors are looked through
  // The code decides, not the text: the same words without a code do not match.
  EXPECT_FALSE(IsOSErrorCode(Error("Access is denied."), 5));

  EXPECT_EQ(PrettifyOSError(path).message(), "Access is denied. (5)");
  EXPECT_EQ(PrettifyOSError(link).message(), "Access is denied. (5)");
  // An error without a reachable code passes through unchanged, so the function can be applied to
  // any error.
  EXPECT_EQ(PrettifyOSError(wrapped).message(), wrapped.message());
  // Prettifying changes the text but keeps the code, so callers can still test for it afterwards.
  EXPECT_TRUE(IsOSErrorCode(PrettifyOSError(path), 5));
}

TEST(Drives, NetworkOrRemovableAndFreeSpace) {
  tolvar::testing::TempMachine machine;  // the drive types are a setting of the machine
  TempFolder dir;
  for (const char* name : {"disk", "stick", "share", "cd"}) MakeFolder(dir.Path(name));
  // The platform lets folders stand for drives of any type.
  const std::string types = fmt::format("{}=fixed,{}=removable,{}=remote,{}=cdrom",
                                        dir.Path("disk"), dir.Path("stick"), dir.Path("share"),
                                        dir.Path("cd"));
  // The setting has to be in place before the queries, since it is what makes these ordinary
  // folders count as drives.
  ASSERT_TRUE(platform::SetMachineSetting(platform::MachineRoot(), "drive-types", types));
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {"\\\\server\\share\\setup", true},
      {dir.Path("disk/product/S1"), false},
      {dir.Path("stick/setup.exe"), true},
      {dir.Path("share"), true},
      {dir.Path("cd/x"), true},
  };
  // The paths below the folders do not exist; their type comes from the listed folder above them.
  // The path with a server name is in no list and counts as a network path by its form, and a CD
  // drive counts as removable.
  for (const Case& c : cases) {
    auto got = IsNetworkOrAmovibleDrivePath(c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.path;
  }
  ASSERT_TRUE(platform::SetMachineSetting(platform::MachineRoot(), "drive-types", ""));

  auto relative = IsNetworkOrAmovibleDrivePath("relative/path");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(),
            "cannot check is path relative/path is network or amovible drive because it is not "
            "absolute");

  EXPECT_GT(GetFreeDiskSpace(dir.Root()), 0u);
  // The result is a plain number with no room for an error, so a failed query appears as 0, just
  // like a full disk.
  EXPECT_EQ(GetFreeDiskSpace("relative/missing"), 0u);
}

TEST(ResolvedPath, LinksResolvedAsFarAsThePathExists) {
  TempFolder temp;
  // The temporary folder's own path may go through links: the expected paths start from
  // where it really is.
  auto realRoot = p::GetFinalPathNameByHandleW(temp.Root());
  ASSERT_TRUE(realRoot.has_value()) << realRoot.error().message();
  auto real = [&](std::string_view relative) { return p::JoinPath(*realRoot, NativePath(relative)); };
  MakeFolder(real("disk/Tolvar"));
  ASSERT_TRUE(tolvar::testing::CreateFolderLinkForTests(real("via"), real("disk")));
  // The existing part is resolved and the missing rest is appended to it, so "via/missing/deeper"
  // becomes "disk/missing/deeper". A trailing separator is dropped, and the last two paths come
  // back as given.
  for (auto [path, resolved] : std::vector<std::pair<std::string, std::string>>{
           {real("via/Tolvar"), real("disk/Tolvar")},
           {real("via/Tolvar/"), real("disk/Tolvar")},
           {real("via/Tolvar/S"), real("disk/Tolvar/S")},
           {real("via/missing/deeper"), real("disk/missing/deeper")},
           {"relative/path", "relative/path"},
           {"C:\\Legacy\\Ledger", "C:\\Legacy\\Ledger"}}) {
    EXPECT_EQ(ResolvedPath(path), resolved) << path;
  }
}

TEST(Process, PathAndLockFile) {
  tolvar::testing::TempMachine machine;  // the lock lives in the machine's temporary folder
  auto self = GetCurrentProcessPath();
  ASSERT_TRUE(self.has_value());
  // Windows names programs with their extension.
  EXPECT_EQ(p::BaseName(*self), PlatformHasModes() ? "files_test" : "files_test.exe");

  // Creating the object only settles the path; the lock is taken by TryLock.
  p::FileLock lock = CreateLockFile("tolvar-files-test");
  // The emulated machine keeps its user's temporary folder inside it; Windows has its own.
  EXPECT_EQ(lock.Path(), tolvar::testing::MachineFactsFollowSetup()
                             ? machine.path("Users/User/AppData/Local/Temp/tolvar-files-test.lock")
                             : p::JoinPath(p::GetTempPathW(), "tolvar-files-test.lock"));
  ASSERT_TRUE(lock.TryLock().has_value());
  p::FileLock second = CreateLockFile("tolvar-files-test");
  // The two objects share one name and so one file, and the second is refused although both belong
  // to the same process. It succeeds once the first has let go.
  EXPECT_TRUE(IsOSErrorCode(second.TryLock().error(), p::kErrorLockViolation));
  EXPECT_TRUE(lock.Unlock().has_value());
  EXPECT_TRUE(second.TryLock().has_value());
  EXPECT_TRUE(second.Unlock().has_value());
  // Unlocking leaves the file in place, and the user's temporary folder may outlive the test, so
  // the file is removed after the last unlock.
  EXPECT_TRUE(RemoveFile(lock.Path()).has_value());
}

}  // namespace
}  // namespace tolvar::utils
