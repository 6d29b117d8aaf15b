/*
 * Checks that strings, lists and errors are printed in the form Go gives them.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tolvar {
namespace {

TEST(FormatTest, QuoteEscapesAsGoDoes) {
  // The row with an embedded NUL passes its length, 5, because a string built from the bare
  // literal would end at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" c\\d", "\"a \\\"b\\\" c\\\\d\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},          // invalid UTF-8 is escaped
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(FormatTest, ListsPrintLikeGo) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(fmt::format("failed: {}", Error("boom")), "failed: boom");
}

}  // namespace
}  // namespace tolvar
