#include "base/utf16.h"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

TEST(Utf16Test, RoundTripsAndReplacesWhatIsInvalid) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::string back;  // the UTF-8 that the UTF-16 gives again
  } cases[] = {
      {"Installing Tolvar...", u"Installing Tolvar...", "Installing Tolvar..."},
      {"wird installiert\xe2\x80\xa6", u"wird installiert\u2026", "wird installiert\xe2\x80\xa6"},
      {"\xf0\x9f\x98\x80", u"\U0001F600", "\xf0\x9f\x98\x80"},       // a surrogate pair
      {"a\xff" "b", u"a\uFFFD" "b", "a\xef\xbf\xbd" "b"},              // invalid byte
      {"\xc0\xaf", u"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},       // overlong form
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xe2\x80", u"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},       // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.back) << c.utf8;
  }
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");  // unpaired surrogate
}

}  // namespace
}  // namespace tolvar
