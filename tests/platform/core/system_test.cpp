/*
 * Checks version tests and debug output with expectations that hold on an emulated machine, on
 * real Windows and under Wine. AtLeast first builds a condition mask and then hands it to the
 * version check together with the wanted numbers. The exact layout of that mask is tested
 * separately, and the debug output is read back from a file.
 */
#include "platform/system.h"


#include <gtest/gtest.h>

#include <cstdio>

#include "platform/files.h"
#include "support/helper_process.h"
#include "support/test_support.h"
#include "test_machine.h"

namespace tolvar::platform {
namespace {

using testing::TempMachine;

// The engine's "is the machine at least this version" test.
Result<bool> AtLeast(DWORD major, DWORD minor, DWORD build, uint16_t sp, DWORD typeMask) {
  uint64_t mask = 0;
  for (DWORD bit : {kVerMajorVersion, kVerMinorVersion, kVerBuildNumber, kVerServicePackMajor}) {
    mask = VerSetConditionMask(mask, bit, kVerGreaterEqual);
  }
  OSVERSIONINFOEXW info;
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.dwBuildNumber = build;
  info.wServicePackMajor = sp;
  return VerifyVersionInfoW(info, typeMask, mask);
}

// Each field owns three bits, placed by the position of its flag. Major is flag 2, so its
// condition is shifted by 3 and greater-or-equal (3) becomes 0x18. The service pack is flag 0x20,
// shifted by 15, which gives 0x18000.
TEST(System, VerSetConditionMaskPlacesEachFieldAsWindowsDoes) {
  EXPECT_EQ(VerSetConditionMask(0, kVerMinorVersion, kVerGreaterEqual), 0x3u);
  EXPECT_EQ(VerSetConditionMask(0, kVerMajorVersion, kVerGreaterEqual), 0x18u);
  EXPECT_EQ(VerSetConditionMask(0, kVerBuildNumber, kVerEqual), 0x40u);
  EXPECT_EQ(VerSetConditionMask(0, kVerServicePackMajor, kVerGreaterEqual), 0x18000u);
  EXPECT_EQ(VerSetConditionMask(7, 0, kVerEqual), 7u);
  // Several bits at once: only the highest counts.
  EXPECT_EQ(VerSetConditionMask(0, kVerMajorVersion | kVerMinorVersion, kVerLess), 0x20u);
}

// Against the machine's own version, whatever it is: Windows 7 or later, no Windows 99.
TEST(System, VerifyVersionInfoAnswersForThisMachine) {
  TempMachine machine;
  const DWORD all = kVerMajorVersion | kVerMinorVersion | kVerBuildNumber | kVerServicePackMajor;
  EXPECT_TRUE(*AtLeast(6, 1, 0, 0, kVerMajorVersion | kVerMinorVersion));
  EXPECT_TRUE(*AtLeast(6, 1, 7600, 0, all));
  EXPECT_FALSE(*AtLeast(99, 0, 0, 0, kVerMajorVersion | kVerMinorVersion));
  // The build is out of reach, so this is false even on a machine with version 10.0.
  EXPECT_FALSE(*AtLeast(10, 0, 999999, 0, all));
  // A check that names no field is refused as invalid.
  DWORD invalid = kErrorInvalidParameter;
  if (tolvar::testing::RunningUnderWine()) {
    invalid = 160;  // ERROR_BAD_ARGUMENTS
    std::printf("[ WINE     ] a version check without fields fails with %u, not %u\n",
                invalid, kErrorInvalidParameter);
  }
  auto noFields = AtLeast(10, 0, 0, 0, 0);
  ASSERT_FALSE(noFields);
  EXPECT_EQ(noFields.error().OSCode(), invalid);
  OSVERSIONINFOEXW info;
  // The reverse of the case above: a field is selected, but the mask has no condition for it.
  auto noCondition = VerifyVersionInfoW(info, kVerMajorVersion, 0);
  ASSERT_FALSE(noCondition);
  EXPECT_EQ(noCondition.error().OSCode(), invalid);
}

TEST(System, DebugOutputGoesToTheFileWhenAsked) {
  TempMachine m;
  const std::string out = m.Path("debug.log");
  tolvar::testing::SetDebugOutputFile("");
  OutputDebugStringW("dropped");
  tolvar::testing::SetDebugOutputFile(out);
  OutputDebugStringW("first line");
  OutputDebugStringW("second line\n");
  // The lengths are given so that the null byte in the second string is kept. Neither string may
  // leave a trace in the file: text that is not valid UTF-8 or that contains a null is dropped
  // whole, not cut short.
  OutputDebugStringW(std::string("bad\xff", 4));
  OutputDebugStringW(std::string("nul\0x", 5));
  tolvar::testing::SetDebugOutputFile("");
  OutputDebugStringW("dropped again");
  // A line break is added only where the text does not end with one, so the second line gets no
  // blank line after it.
  EXPECT_EQ(testing::ReadFile(out), "first line\nsecond line\n");
}

}  // namespace
}  // namespace tolvar::platform
