/*
 * Runs the file functions against a temporary machine folder and compares their failures with
 * Windows error codes. CodeOf turns a result into a comparable code and WriteFile makes the
 * fixture files. Two tests need a second process: HoldLockInHelper starts one that runs HoldLock,
 * waits for its "locked" fact and hands it back, and the hold then ends through a "release" file
 * or a time limit. Drive types and free space are steered by settings keyed by the root of the
 * test's machine.
 */
#include "platform/files.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "support/helper_process.h"
#include "support/test_support.h"
#include "test_machine.h"

namespace tolvar::platform {
namespace {

using testing::TempMachine;

// Success gives nullopt, which equals no code, so comparing with an expected code fails both on a
// wrong code and on an unexpected success.
template <typename R>
std::optional<uint32_t> CodeOf(const R& r) {
  return r ? std::nullopt : r.error().OSCode();
}

// The ASSERT macros return from this function alone, so after a failed write the calling test goes
// on.
void WriteFile(const std::string& path, std::string_view text) {
  auto f = File::Open(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->Write(text));
}

TEST(Files, ErrnoBecomesWindowsCodesAndTexts) {
  TempMachine m;
  const std::string dir = m.Path("data");
  ASSERT_TRUE(CreateDirectoryW(dir));
  WriteFile(JoinPath(dir, "a.txt"), "x");

  // A missing file and a missing folder on the way to it have different codes: none.txt gives file
  // not found, no/none.txt gives path not found.
  auto missing = File::Open(JoinPath(dir, "none.txt"), kOpenReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("open {}: The system cannot find the file specified.", JoinPath(dir, "none.txt")));
  auto noParent = File::Open(JoinPath(dir, "no/none.txt"), kOpenReadOnly);
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().OSCode(), kErrorPathNotFound);
  // Innermost() leaves out the "open" and path prefix that the full message above carries.
  EXPECT_EQ(noParent.error().Innermost().message(), "The system cannot find the path specified.");

  EXPECT_EQ(CodeOf(CreateDirectoryW(dir)), kErrorAlreadyExists);
  EXPECT_EQ(CodeOf(CreateDirectoryW(JoinPath(dir, "x/y"))), kErrorPathNotFound);
  // kOpenExclusive with kOpenCreate demands a new file, so the existing a.txt is an error.
  EXPECT_EQ(CodeOf(File::Open(JoinPath(dir, "a.txt"), kOpenReadWrite | kOpenCreate | kOpenExclusive)), kErrorFileExists);
  EXPECT_EQ(CodeOf(RemoveDirectoryW(dir)), kErrorDirNotEmpty);
  EXPECT_EQ(CodeOf(DeleteFileW(dir)), kErrorAccessDenied);
  EXPECT_EQ(CodeOf(Lstat(JoinPath(dir, "nothing"))), kErrorFileNotFound);
  EXPECT_EQ(CodeOf(MoveFileExW(JoinPath(dir, "nothing"), JoinPath(dir, "b"))), kErrorFileNotFound);
  // The source exists here and the missing folder is on the target side. The error has the kind
  // Link, and OSCode() still gives the code.
  auto link = MoveFileExW(JoinPath(dir, "a.txt"), JoinPath(dir, "no/b.txt"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind(), ErrorKind::Link);
  EXPECT_EQ(link.error().OSCode(), kErrorPathNotFound);
  // Where no second volume is at hand, this check is left out silently.
  if (auto other = tolvar::testing::OtherVolumeFolder()) {
    EXPECT_EQ(CodeOf(MoveFileExW(JoinPath(dir, "a.txt"), JoinPath(*other, "tolvar-cross-volume"))),
              kErrorNotSameDevice);
  }
  // Removing what does not exist counts as success, unlike Lstat on a missing path.
  EXPECT_TRUE(RemoveAll(JoinPath(dir, "never-there")));
  EXPECT_EQ(FormatMessageW(kErrorSharingViolation),
            "The process cannot access the file because it is being used by another process.");
}

// Helper: holds the lock on TOLVAR_LOCK_PATH until the file "release" appears in its folder,
// or for TOLVAR_HOLD_MS milliseconds when given.
int HoldLock(const std::string& folder) {
  // getenv returns null for an unset variable, so this relies on HoldLockInHelper setting the path
  // for the helper it starts.
  FileLock lock(std::getenv("TOLVAR_LOCK_PATH"));
  if (!lock.Lock()) return 1;
  // Written after the lock is taken, since HoldLockInHelper reads this fact as proof that the file
  // is held.
  testing::WriteFacts(folder, "locked");
  // Without TOLVAR_HOLD_MS the hold ends after 60000 ms at the latest, so an abandoned helper does
  // not keep the lock for good. With "300" it ends after about 300 ms, or sooner if "release"
  // appears.
  const char* holdMs = std::getenv("TOLVAR_HOLD_MS");
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(holdMs ? std::atoi(holdMs) : 60000);
  while (std::chrono::steady_clock::now() < until && !Lstat(JoinPath(folder, "release"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
// The name must match the one HoldLockInHelper passes to Helper::Start.
const int kLockHelper = testing::DispatchHelper("hold-lock", HoldLock);

// Returns after the other process has reported its lock, so callers can test against it at once.
// The path is set last and replaces a TOLVAR_LOCK_PATH entry given in extra.
testing::Helper HoldLockInHelper(const std::string& path, std::map<std::string, std::string> extra = {}) {
  (void)kLockHelper;
  extra["TOLVAR_LOCK_PATH"] = path;
  auto helper = testing::Helper::Start("hold-lock", extra);
  EXPECT_TRUE(helper.has_value());
  EXPECT_EQ(helper->Ready().value_or(""), "locked");
  return std::move(*helper);
}

TEST(Files, FilesLockedByAnotherProcessAreInUse) {
  TempMachine m;
  const std::string file = m.Path("busy.dat");
  const std::string other = m.Path("other.dat");
  WriteFile(file, "busy");
  WriteFile(other, "other");
  testing::Helper holder = HoldLockInHelper(file);

  EXPECT_EQ(CodeOf(DeleteFileW(file)), kErrorSharingViolation);
  EXPECT_EQ(CodeOf(MoveFileExW(file, m.Path("moved.dat"))), kErrorSharingViolation);
  // Here the locked file is the target, not the source, and a test helper supplies the expected
  // code.
  EXPECT_EQ(CodeOf(MoveFileExW(other, file)), tolvar::testing::ReplaceInUseError());
  EXPECT_EQ(CodeOf(RemoveAll(file)), kErrorSharingViolation);
  // A second lock attempt gives a lock violation, whereas deleting or moving the locked file gives
  // a sharing violation.
  EXPECT_EQ(CodeOf(FileLock(file).TryLock()), kErrorLockViolation);
  EXPECT_TRUE(File::Open(file, kOpenReadWrite));  // opening is still allowed

  // HoldLock looks for this file about every 10 ms and returns when it exists. Wait() has to come
  // before the move and the delete, which could otherwise still meet the lock.
  WriteFile(JoinPath(holder.Folder(), "release"), "");
  EXPECT_TRUE(holder.Wait().has_value());
  EXPECT_TRUE(MoveFileExW(other, file));
  EXPECT_TRUE(DeleteFileW(file));
}

// Real clock: Lock() waits until the other process lets go.
TEST(Files, LockWaitsForTheHolder) {
  TempMachine m;
  const std::string path = m.Path("install.lock");
  testing::Helper holder = HoldLockInHelper(path, {{"TOLVAR_HOLD_MS", "300"}});
  auto start = std::chrono::steady_clock::now();
  FileLock lock(path);
  ASSERT_TRUE(lock.Lock());
  auto waited = std::chrono::steady_clock::now() - start;
  // The clock starts after the helper reported its lock, so part of the 300 ms is already gone.
  // The bound of 200 ms allows 100 ms for that delay.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  ASSERT_TRUE(lock.Unlock());
  EXPECT_TRUE(lock.TryLock());
  EXPECT_TRUE(holder.Wait().has_value());
}

TEST(Files, DirectoryLinksAndListings) {
  TempMachine m;
  const std::string dir = m.Path("S1");
  ASSERT_TRUE(CreateDirectories(JoinPath(dir, "sub/deeper")));
  // Under Wine a first link is tried, and a refusal skips the test because the later checks depend
  // on links.
  if (tolvar::testing::RunningUnderWine()) {
    Status made = CreateSymbolicLinkW(m.Path("probe"), dir);
    if (!made) {
      GTEST_SKIP() << "[ WINE     ] it makes no directory symbolic links ("
                   << made.error().message() << ")";
    }
  }
  WriteFile(JoinPath(dir, "b.txt"), "b");
  WriteFile(JoinPath(dir, "a.txt"), "a");
  const std::string link = m.Path("latest");
  ASSERT_TRUE(CreateSymbolicLinkW(link, dir));
  EXPECT_EQ(*ReadLink(link), dir);
  // Lstat describes the link itself, Stat the folder it leads to.
  EXPECT_TRUE(Lstat(link)->isSymlink);
  EXPECT_TRUE(Stat(link)->isDirectory);
  EXPECT_EQ(*GetFinalPathNameByHandleW(JoinPath(link, "a.txt")), *GetFinalPathNameByHandleW(JoinPath(dir, "a.txt")));
  EXPECT_EQ(CodeOf(CreateSymbolicLinkW(link, dir)), kErrorAlreadyExists);
  EXPECT_EQ(CodeOf(ReadLink(dir)), kErrorNotAReparsePoint);

  auto entries = ReadDirectory(m.root());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name);
    // The listing also describes the link itself, so it is no directory here although its target
    // is one.
    if (e.name == "latest") {
      EXPECT_TRUE(e.isSymlink && !e.isDirectory);
    }
    if (e.name == "S1") {
      EXPECT_TRUE(e.isDirectory);
    }
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(CodeOf(ReadDirectory(m.Path("missing"))), kErrorFileNotFound);

  // Removing the link leaves its target alone; RemoveAll does not follow links.
  ASSERT_TRUE(CreateSymbolicLinkW(JoinPath(dir, "sub/back"), dir));
  ASSERT_TRUE(RemoveDirectoryW(link));
  EXPECT_TRUE(Stat(JoinPath(dir, "a.txt")));
  // The link sub/back points up at dir, so a removal that followed links would run in a circle.
  ASSERT_TRUE(RemoveAll(dir));
  EXPECT_EQ(CodeOf(Lstat(dir)), kErrorFileNotFound);
}

TEST(Files, DriveTypesWithTestSettingAndFreeSpace) {
  TempMachine m;
  const std::string share = m.Path("share");
  const std::string stick = m.Path("stick");
  ASSERT_TRUE(CreateDirectories(JoinPath(share, "folder")));
  ASSERT_TRUE(CreateDirectories(stick));
  // The setting is a comma-separated list of path=type pairs. The root has no entry and stays a
  // fixed drive.
  ASSERT_TRUE(SetMachineSetting(m.root(), "drive-types", share + "=remote," + stick + "=removable"));

  EXPECT_EQ(*GetDriveTypeW(m.root()), kDriveFixed);
  EXPECT_EQ(*GetDriveTypeW(share), kDriveRemote);
  // new.txt does not exist, yet its volume is found: a folder with its own drive type is the
  // volume root for the paths below it.
  EXPECT_EQ(*GetVolumePathNameW(JoinPath(share, "folder/new.txt")), *GetFinalPathNameByHandleW(share));
  EXPECT_EQ(*GetDriveTypeW(JoinPath(share, "folder")), kDriveRemote);
  EXPECT_EQ(*GetDriveTypeW(stick), kDriveRemovable);
  EXPECT_EQ(*GetDriveTypeW(m.Path("does-not-exist")), kDriveNoRootDir);
  EXPECT_FALSE(GetVolumePathNameW("relative/path"));
  // The new value replaces the whole list, so stick loses its entry and is a fixed drive again.
  ASSERT_TRUE(SetMachineSetting(m.root(), "drive-types", share + "=cdrom"));
  EXPECT_EQ(*GetDriveTypeW(share), kDriveCdrom);
  EXPECT_EQ(*GetDriveTypeW(stick), kDriveFixed);
  ASSERT_TRUE(SetMachineSetting(m.root(), "drive-types", ""));

  auto free = GetDiskFreeSpaceExW(m.root());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(CodeOf(GetDiskFreeSpaceExW(m.Path("nope/nope"))), kErrorPathNotFound);
  // The setting replaces the disk's figure until an empty value removes it.
  ASSERT_TRUE(SetMachineSetting(m.root(), "free-space", "12345"));
  EXPECT_EQ(*GetDiskFreeSpaceExW(m.root()), 12345u);
  ASSERT_TRUE(SetMachineSetting(m.root(), "free-space", ""));
  // The disk's own figure again (other programs may have written meanwhile).
  auto again = GetDiskFreeSpaceExW(m.root());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, 12345u);
  EXPECT_GT(*again, 0u);
}

}  // namespace
}  // namespace tolvar::platform
