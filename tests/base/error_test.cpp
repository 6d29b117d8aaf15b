/*
 * Checks how errors are built, wrapped and handed on through Result. Messages are compared word
 * for word, and small functions that fail on odd numbers give the macros an error to pass on.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

TEST(ErrorTest, PathErrorsUnwrapToTheirOperatingSystemCode) {
  Error os = Error::OS(2, "The system cannot find the file specified.");
  Error path = Error::PathError("open", "C:\\a.txt", os);
  EXPECT_EQ(path.message(), "open C:\\a.txt: The system cannot find the file specified.");
  // The 2 comes from the error inside; the path error only adds the operation and the path to its
  // text.
  EXPECT_EQ(path.OSCode(), 2u);
  EXPECT_FALSE(path.code().has_value());

  Error link = Error::LinkError("rename", "a", "b", Error::OS(17, "other device"));
  EXPECT_EQ(link.message(), "rename a b: other device");
  EXPECT_EQ(link.OSCode(), 17u);

  // A text wrapper hides the code, as a formatted message does.
  Error wrapped = Wrapf(path, "error removing file {}: {}", "a.txt", path);
  EXPECT_EQ(wrapped.message(),
            "error removing file a.txt: open C:\\a.txt: The system cannot find the file specified.");
  EXPECT_FALSE(wrapped.OSCode().has_value());
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), path.message());
}

TEST(ErrorTest, KindsAreTestedWithoutReadingText) {
  Error cancelled(ErrorKind::TaskCancelled, "stopped");
  EXPECT_TRUE(cancelled.Is(ErrorKind::TaskCancelled));
  EXPECT_FALSE(Error("stopped").Is(ErrorKind::TaskCancelled));
  Error copy = cancelled;  // copies share one record
  // Equal addresses, not merely equal text, show that the copy did not duplicate the record.
  EXPECT_EQ(&copy.message(), &cancelled.message());
}

Result<int> Half(int value) {
  if (value % 2) return Errorf("{} is odd", value);
  return value / 2;
}

Result<int> Quarter(int value) {
  ASSIGN_OR_RETURN(int half, Half(value));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Status CheckEven(int value) {
  // Half's value is dropped here; only its failure matters.
  RETURN_IF_ERROR(Half(value));
  return Ok();
}

TEST(ResultTest, MacrosPassTheFirstErrorOn) {
  ASSERT_TRUE(Quarter(8).has_value());
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and succeeds, then Half(3) fails, so the message names 3 and not 6.
  EXPECT_EQ(Quarter(6).error().message(), "3 is odd");
  EXPECT_TRUE(CheckEven(4).has_value());
  EXPECT_EQ(CheckEven(5).error().message(), "5 is odd");
}

}  // namespace
}  // namespace tolvar
