#include "platform/files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "test_machine.h"

namespace tolvar::platform {
namespace {

using testing::TempMachine;

template <typename R>
std::optional<uint32_t> CodeOf(const R& r) {
  return r ? std::nullopt : r.error().OSCode();
}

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

  auto missing = File::Open(JoinPath(dir, "none.txt"), kOpenReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("open {}/none.txt: The system cannot find the file specified.", dir));
  auto noParent = File::Open(JoinPath(dir, "no/none.txt"), kOpenReadOnly);
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().OSCode(), kErrorPathNotFound);
  EXPECT_EQ(noParent.error().Innermost().message(), "The system cannot find the path specified.");

  EXPECT_EQ(CodeOf(CreateDirectoryW(dir)), kErrorAlreadyExists);
  EXPECT_EQ(CodeOf(CreateDirectoryW(JoinPath(dir, "x/y"))), kErrorPathNotFound);
  EXPECT_EQ(CodeOf(File::Open(JoinPath(dir, "a.txt"), kOpenReadWrite | kOpenCreate | kOpenExclusive)), kErrorFileExists);
  EXPECT_EQ(CodeOf(RemoveDirectoryW(dir)), kErrorDirNotEmpty);
  EXPECT_EQ(CodeOf(DeleteFileW(dir)), kErrorAccessDenied);
  EXPECT_EQ(CodeOf(Lstat(JoinPath(dir, "nothing"))), kErrorFileNotFound);
  EXPECT_EQ(CodeOf(MoveFileExW(JoinPath(dir, "nothing"), JoinPath(dir, "b"))), kErrorFileNotFound);
  auto link = MoveFileExW(JoinPath(dir, "a.txt"), JoinPath(dir, "no/b.txt"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind(), ErrorKind::Link);
  EXPECT_EQ(link.error().OSCode(), kErrorPathNotFound);
  EXPECT_EQ(CodeOf(MoveFileExW(JoinPath(dir, "a.txt"), "/dev/shm/tolvar-cross-volume")),
            kErrorNotSameDevice);
  EXPECT_TRUE(RemoveAll(JoinPath(dir, "never-there")));
  EXPECT_EQ(FormatMessageW(kErrorSharingViolation),
            "The process cannot access the file because it is being used by another process.");
}

// The tests run as root: the refusals come from the attributes, not from permissions.
TEST(Files, FlaggedFilesRefuseWritesReplacementAndRemoval) {
  TempMachine m;
  for (DWORD flag : {kFileAttributeReadonly, kFileAttributeHidden}) {
    SCOPED_TRACE(flag);
    const std::string file = m.Path("flagged.txt");
    const std::string other = m.Path("other.txt");
    WriteFile(file, "keep");
    WriteFile(other, "new");
    ASSERT_TRUE(SetFileAttributesW(file, flag));
    EXPECT_EQ(*GetFileAttributesW(file), flag);

    EXPECT_EQ(CodeOf(File::Open(file, kOpenWriteOnly)), kErrorAccessDenied);
    EXPECT_EQ(CodeOf(File::Open(file, kOpenReadOnly | kOpenTruncate)), kErrorAccessDenied);
    EXPECT_EQ(CodeOf(DeleteFileW(file)), kErrorAccessDenied);
    EXPECT_EQ(CodeOf(MoveFileExW(other, file)), kErrorAccessDenied);
    EXPECT_EQ(CodeOf(RemoveAll(m.Path("flagged.txt"))), kErrorAccessDenied);
    EXPECT_TRUE(File::Open(file, kOpenReadOnly));
    EXPECT_EQ(Stat(file)->size, 4);

    ASSERT_TRUE(SetFileAttributesW(file, kFileAttributeNormal));
    EXPECT_EQ(*GetFileAttributesW(file), kFileAttributeNormal);
    EXPECT_TRUE(MoveFileExW(other, file));
    EXPECT_TRUE(DeleteFileW(file));
  }
  EXPECT_EQ(*GetFileAttributesW(m.Path("Windows")), kFileAttributeDirectory);
}

// A child process that holds a lock on `path` until the returned pipe end is closed.
pid_t HoldLockInChild(const std::string& path, int& release) {
  int ready[2], done[2];
  EXPECT_EQ(pipe(ready), 0);
  EXPECT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(done[1]);
    FileLock lock(path);
    if (!lock.Lock()) _exit(1);
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char c;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  release = done[1];
  return child;
}

TEST(Files, FilesLockedByAnotherProcessAreInUse) {
  TempMachine m;
  const std::string file = m.Path("busy.dat");
  const std::string other = m.Path("other.dat");
  WriteFile(file, "busy");
  WriteFile(other, "other");
  int release;
  pid_t child = HoldLockInChild(file, release);

  EXPECT_EQ(CodeOf(DeleteFileW(file)), kErrorSharingViolation);
  EXPECT_EQ(CodeOf(MoveFileExW(file, m.Path("moved.dat"))), kErrorSharingViolation);
  EXPECT_EQ(CodeOf(MoveFileExW(other, file)), kErrorSharingViolation);
  EXPECT_EQ(CodeOf(RemoveAll(file)), kErrorSharingViolation);
  EXPECT_EQ(CodeOf(FileLock(file).TryLock()), kErrorLockViolation);
  EXPECT_TRUE(File::Open(file, kOpenReadWrite));  // opening is still allowed

  close(release);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(MoveFileExW(other, file));
  EXPECT_TRUE(DeleteFileW(file));
}

// Real clock: Lock() waits until the other process lets go.
TEST(Files, LockWaitsForTheHolder) {
  TempMachine m;
  const std::string path = m.Path("install.lock");
  int release;
  pid_t child = HoldLockInChild(path, release);
  pid_t releaser = fork();
  if (releaser == 0) {
    usleep(300 * 1000);
    close(release);
    _exit(0);
  }
  close(release);
  auto start = std::chrono::steady_clock::now();
  FileLock lock(path);
  ASSERT_TRUE(lock.Lock());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  ASSERT_TRUE(lock.Unlock());
  EXPECT_TRUE(lock.TryLock());
  waitpid(child, nullptr, 0);
  waitpid(releaser, nullptr, 0);
}

TEST(Files, DirectoryLinksAndListings) {
  TempMachine m;
  const std::string dir = m.Path("S1");
  ASSERT_TRUE(CreateDirectories(JoinPath(dir, "sub/deeper")));
  WriteFile(JoinPath(dir, "b.txt"), "b");
  WriteFile(JoinPath(dir, "a.txt"), "a");
  const std::string link = m.Path("latest");
  ASSERT_TRUE(CreateSymbolicLinkW(link, dir));
  EXPECT_EQ(*ReadLink(link), dir);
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
  ASSERT_TRUE(RemoveAll(dir));
  EXPECT_EQ(CodeOf(Lstat(dir)), kErrorFileNotFound);
}

TEST(Files, DriveTypesWithOverrides) {
  TempMachine m;
  const std::string share = m.Path("share");
  const std::string stick = m.Path("stick");
  ASSERT_TRUE(CreateDirectories(JoinPath(share, "folder")));
  ASSERT_TRUE(CreateDirectories(stick));
  setenv("TOLVAR_DRIVE_TYPES", (share + "=remote," + stick + "=removable").c_str(), 1);

  EXPECT_EQ(*GetDriveTypeW(m.root()), kDriveFixed);
  EXPECT_EQ(*GetDriveTypeW(share), kDriveRemote);
  EXPECT_EQ(*GetVolumePathNameW(JoinPath(share, "folder/new.txt")), *GetFinalPathNameByHandleW(share));
  EXPECT_EQ(*GetDriveTypeW(JoinPath(share, "folder")), kDriveRemote);
  EXPECT_EQ(*GetDriveTypeW(stick), kDriveRemovable);
  EXPECT_EQ(*GetDriveTypeW(m.Path("does-not-exist")), kDriveNoRootDir);
  EXPECT_EQ(*GetDriveTypeW("/dev/shm"), kDriveRamdisk);
  EXPECT_FALSE(GetVolumePathNameW("relative/path"));
  unsetenv("TOLVAR_DRIVE_TYPES");

  // The same through the machine setting.
  ASSERT_TRUE(SetMachineSetting(m.root(), "drive-types", share + "=cdrom"));
  EXPECT_EQ(*GetDriveTypeW(share), kDriveCdrom);

  auto free = GetDiskFreeSpaceExW(m.root());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(CodeOf(GetDiskFreeSpaceExW(m.Path("nope/nope"))), kErrorPathNotFound);
}

// Files applied without permissions can be started, as any file on Windows; a tree that
// already holds a program keeps its permissions.
TEST(Files, AppliedFilesWithoutAProgramBecomeRunnable) {
  TempMachine m;
  auto mode = [](const std::string& path) { return Lstat(path)->mode & 0777; };
  const std::string windows = m.Path("windows-image");
  ASSERT_TRUE(CreateDirectories(JoinPath(windows, "bin/deeper")));
  for (auto [name, perm] : {std::pair<const char*, uint32_t>{"bin/app.exe", 0644},
                            {"bin/deeper/run.sh", 0600}, {"data.txt", 0640}, {"secret", 0200}}) {
    WriteFile(JoinPath(windows, name), "x");
    ASSERT_TRUE(SetFilePermissions(JoinPath(windows, name), perm));
  }
  ASSERT_TRUE(CreateSymbolicLinkW(JoinPath(windows, "link"), JoinPath(windows, "bin")));
  ASSERT_TRUE(MakeAppliedFilesRunnable(windows));
  EXPECT_EQ(mode(JoinPath(windows, "bin/app.exe")), 0755u);
  EXPECT_EQ(mode(JoinPath(windows, "bin/deeper/run.sh")), 0700u);
  EXPECT_EQ(mode(JoinPath(windows, "data.txt")), 0750u);
  EXPECT_EQ(mode(JoinPath(windows, "secret")), 0200u);  // not readable: nothing to run

  const std::string unix = m.Path("unix-image");
  ASSERT_TRUE(CreateDirectories(JoinPath(unix, "bin")));
  WriteFile(JoinPath(unix, "bin/app.exe"), "x");
  WriteFile(JoinPath(unix, "data.txt"), "x");
  ASSERT_TRUE(SetFilePermissions(JoinPath(unix, "bin/app.exe"), 0755));
  ASSERT_TRUE(SetFilePermissions(JoinPath(unix, "data.txt"), 0644));
  ASSERT_TRUE(MakeAppliedFilesRunnable(unix));
  EXPECT_EQ(mode(JoinPath(unix, "data.txt")), 0644u);

  EXPECT_EQ(CodeOf(MakeAppliedFilesRunnable(m.Path("none"))), kErrorFileNotFound);
}

TEST(Files, PathHelpers) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/b/../../..", "/"}, {"a/../../b", "../b"}, {"", "."},
      {"/Program Files (x86)/x", "/Program Files (x86)/x"}};
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("C:\\x"));
  EXPECT_TRUE(GetModuleFileNameW()->ends_with("platform_core_test"));
}

}  // namespace
}  // namespace tolvar::platform
