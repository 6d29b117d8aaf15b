/*
 * Checks the process snapshot against facts the test program knows about itself, then the two ways
 * of finding a path and the conversion of a raw snapshot entry. The first test needs a live
 * snapshot, while the others build WindowsProcess objects by hand and so do not depend on what is
 * running.
 */
#include "ps/ps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/process.h"

namespace tolvar::ps {
namespace {

using ::testing::StartsWith;

TEST(PsTest, SnapshotHoldsThisProcessWithItsParentAndPaths) {
  auto list = processes();
  ASSERT_TRUE(list) << list.error().message();
  const int self = static_cast<int>(platform::GetCurrentProcessId());
  auto it = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p->Pid() == self; });
  ASSERT_NE(it, list->end());
  const Process& process = **it;

  auto selfPath = platform::GetModuleFileNameW();
  ASSERT_TRUE(selfPath);
  EXPECT_EQ(process.Executable(), platform::BaseName(*selfPath));
  // The parent is looked up in the same snapshot, so whatever launched the test must still be
  // running.
  auto parent = std::find_if(list->begin(), list->end(),
                             [&](const auto& p) { return p->Pid() == process.PPid(); });
  EXPECT_NE(parent, list->end());

  for (bool useImageName : {true, false}) {
    auto path = process.Path(useImageName);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, *selfPath);
  }
}

TEST(PsTest, PathOfAProcessThatIsGoneNamesTheFailedStep) {
  // An identifier far above any the kernel hands out.
  WindowsProcess gone(1 << 30, 1, "gone.exe");
  // Only the start of the message is compared here; the other route is checked by its whole
  // message and the cause's code.
  auto image = gone.Path(true);
  ASSERT_FALSE(image);
  EXPECT_THAT(image.error().message(), StartsWith("error opening process handle: "));
  auto module = gone.Path(false);
  ASSERT_FALSE(module);
  EXPECT_EQ(module.error().message(), "Error retrieving module info");
  EXPECT_EQ(module.error().cause()->OSCode(), platform::kErrorInvalidParameter);
}

TEST(PsTest, NamesEndAtTheFirstNul) {
  platform::PROCESSENTRY32W entry;
  entry.th32ProcessID = 7;
  entry.th32ParentProcessID = 3;
  // The explicit length keeps the embedded NUL: 9 characters, the NUL and 7 more make 17. Without
  // it the string would end at "setup.exe" and the test would prove nothing.
  entry.szExeFile = std::string("setup.exe\0garbage", 17);
  WindowsProcess process(entry);
  EXPECT_EQ(process.Executable(), "setup.exe");
  EXPECT_EQ(process.Pid(), 7);
  EXPECT_EQ(process.PPid(), 3);
}

}  // namespace
}  // namespace tolvar::ps
