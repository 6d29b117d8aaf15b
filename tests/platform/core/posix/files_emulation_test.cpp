// What only the emulated machine's files show: the attributes refuse writes, replacements and
// removals even for root (and hidden ones too, more strictly than Windows), the drive types
// of the host's mount table and of the environment, and the host's path syntax.
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "support/test_support.h"
#include "../test_machine.h"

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

// The tests run as root: the refusals come from the attributes, not from permissions.
TEST(FilesEmulation, FlaggedFilesRefuseWritesReplacementAndRemoval) {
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

TEST(FilesEmulation, DriveTypesOfTheHostAndTheEnvironment) {
  TempMachine m;
  const std::string share = m.Path("share");
  ASSERT_TRUE(CreateDirectories(share));
  tolvar::testing::SetEnv("TOLVAR_DRIVE_TYPES", share + "=remote");
  ASSERT_TRUE(SetMachineSetting(m.root(), "drive-types", share + "=cdrom"));
  // The environment takes precedence over the machine setting.
  EXPECT_EQ(*GetDriveTypeW(share), kDriveRemote);
  tolvar::testing::UnsetEnv("TOLVAR_DRIVE_TYPES");
  EXPECT_EQ(*GetDriveTypeW(share), kDriveCdrom);
  EXPECT_EQ(*GetDriveTypeW("/dev/shm"), kDriveRamdisk);
}

// Files applied without permissions can be started, as any file on Windows; a tree that
// already holds a program keeps its permissions.
TEST(FilesEmulation, AppliedFilesWithoutAProgramBecomeRunnable) {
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

TEST(FilesEmulation, PathHelpers) {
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
