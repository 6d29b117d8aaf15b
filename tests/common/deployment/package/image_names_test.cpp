// The names an image may not hold on Windows, found in a listing as the image tool prints it:
// whole on the emulated machine, and on Windows cut short at a character its output encoding
// cannot carry (looked up in the image before it counts).
#include <gtest/gtest.h>

#include <set>

#include "common/deployment/image_names.h"
#include "platform/files.h"

namespace tolvar::deployment {
namespace {

// The first refusal of a listing (empty when none), with the lookups it made.
struct Verdict {
  std::string refusal;
  std::vector<std::string> lookups;
  int unconfirmed = 0;
};

Verdict Check(const std::vector<std::string>& listing, bool mayBeCut,
              const std::set<std::string>& inImage = {}, int maxLookups = 16) {
  Verdict verdict;
  ImageNameCheck check('\\', mayBeCut,
                       [&](const std::string& path) -> Result<bool> {
                         verdict.lookups.push_back(path);
                         return inImage.count(path) > 0;
                       },
                       maxLookups);
  for (const std::string& entry : listing) {
    if (Status added = check.Add(entry); !added) {
      verdict.refusal = added.error().message();
      break;
    }
  }
  verdict.unconfirmed = check.unconfirmed();
  return verdict;
}

TEST(CheckFileName, NamesWindowsCannotHoldSayWhy) {
  struct Case {
    std::string name, why;  // why: empty when Windows can hold it
  };
  for (const Case& c : std::vector<Case>{
           {"readme.txt", ""},
           {"café €uro 日本.txt", ""},
           {".hidden", ""},
           {"CONSOLE.txt", ""},
           {"COM0", ""},
           {"a:b.txt", "its name holds the character ':', which Windows does not allow in a name"},
           {"what?.txt", "its name holds the character '?', which Windows does not allow in a name"},
           {"a\\b", "its name holds the character '\\', which Windows does not allow in a name"},
           {"<>", "its name holds the character '<', which Windows does not allow in a name"},
           {"tab\there", "its name holds the control character U+0009"},
           {"trail.", "its name ends with a period, which Windows removes from a name"},
           {"trail ", "its name ends with a space, which Windows removes from a name"},
           {"con", "its name is that of the device con, which Windows reserves"},
           {"NUL.txt", "its name is that of the device NUL, which Windows reserves"},
           {"Lpt9.log", "its name is that of the device Lpt9, which Windows reserves"},
           {"COM\xC2\xB9", "its name is that of the device COM\xC2\xB9, which Windows reserves"},
           {std::string(255, 'x'), ""},
           {std::string(256, 'x'), "its name is 256 UTF-16 code units long, more than the 255 Windows allows"},
           {"", "it has no name"},
       }) {
    Status checked = platform::CheckFileName(c.name);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.why) << c.name;
  }
}

TEST(ImageNameCheck, AWholeListingRefusesTheFirstNameWindowsCannotHold) {
  struct Case {
    std::string what;
    std::vector<std::string> listing;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"names Windows holds", {"\\", "\\docs", "\\docs\\café.txt", "\\docs\\x日本.txt", "\\b"}, ""},
           {"a colon",
            {"\\", "\\docs", "\\docs\\a:b.txt"},
            "the package holds \\docs\\a:b.txt, which Windows cannot hold: its name holds the "
            "character ':', which Windows does not allow in a name"},
           {"a folder's name",
            {"\\", "\\bad.", "\\bad.\\x"},
            "the package holds \\bad., which Windows cannot hold: its name ends with a period, "
            "which Windows removes from a name"},
           {"names that differ in case",
            {"\\", "\\README.txt", "\\docs", "\\docs\\x", "\\readme.txt"},
            "the package holds \\README.txt and \\readme.txt, which Windows cannot hold side by "
            "side: their names differ only in letter case, and Windows takes them for one file"},
           {"accented letters in either case",
            {"\\", "\\d", "\\d\\ÉTÉ", "\\d\\été"},
            "the package holds \\d\\ÉTÉ and \\d\\été, which Windows cannot hold side by side: "
            "their names differ only in letter case, and Windows takes them for one file"},
           {"the same name in two folders", {"\\", "\\a", "\\a\\x", "\\b", "\\b\\X", "\\c\\a\\x"}, ""},
           {"a folder and its content", {"\\", "\\Docs", "\\Docs\\docs", "\\Docs\\docs\\DOCS"}, ""},
           {"a folder met again after a deeper one",
            {"\\", "\\a", "\\a\\b", "\\a\\b\\c", "\\a\\B"},
            "the package holds \\a\\b and \\a\\B, which Windows cannot hold side by side: their "
            "names differ only in letter case, and Windows takes them for one file"},
           {"one name listed twice", {"\\", "\\a", "\\a"}, "the package holds \\a twice"},
       }) {
    Verdict verdict = Check(c.listing, false);
    EXPECT_EQ(verdict.refusal, c.refusal) << c.what;
    EXPECT_TRUE(verdict.lookups.empty()) << c.what;
  }
}

// On a listing that may be cut, a fault in the last element counts only when the image holds
// that very name: a cut line is a prefix that is no name of the image.
TEST(ImageNameCheck, ACutListingRefusesOnlyNamesTheImageHolds) {
  struct Case {
    std::string what;
    std::vector<std::string> listing;
    std::set<std::string> inImage;
    std::string refusal;
    std::vector<std::string> lookups;
  };
  const std::string caseRefusal =
      "the package holds \\README.txt and \\readme.txt, which Windows cannot hold side by side: "
      "their names differ only in letter case, and Windows takes them for one file";
  for (const Case& c : std::vector<Case>{
           {"names cut to the same prefix (x日.txt, X本.txt)",
            {"\\", "\\docs", "\\docs\\x", "\\docs\\X"}, {"\\docs"}, "", {"\\docs\\X"}},
           {"names cut after a separator (€uro.txt, €ur.txt)",
            {"\\", "\\docs", "\\docs\\", "\\docs\\"}, {"\\docs"}, "", {}},
           {"a real collision", {"\\", "\\README.txt", "\\readme.txt"}, {"\\README.txt", "\\readme.txt"},
            caseRefusal, {"\\readme.txt", "\\README.txt"}},
           {"a cut name before the real pair",
            {"\\", "\\README.txt", "\\readme.txt", "\\README.TXT"}, {"\\readme.txt", "\\README.TXT"},
            "the package holds \\readme.txt and \\README.TXT, which Windows cannot hold side by "
            "side: their names differ only in letter case, and Windows takes them for one file",
            {"\\readme.txt", "\\README.txt", "\\README.TXT", "\\readme.txt"}},
           {"a cut name ending with a period (a.日本)", {"\\", "\\a."}, {}, "", {"\\a."}},
           {"a real name ending with a period", {"\\", "\\a."}, {"\\a."},
            "the package holds \\a., which Windows cannot hold: its name ends with a period, "
            "which Windows removes from a name",
            {"\\a."}},
           {"a cut folder name is whole in its content's lines",
            {"\\", "\\CON", "\\CON\\x"}, {}, "the package holds \\CON, which Windows cannot hold: "
            "its name is that of the device CON, which Windows reserves", {"\\CON"}},
           {"one name listed twice (x and a cut x日)", {"\\", "\\x", "\\x"}, {"\\x"}, "", {}},
       }) {
    Verdict verdict = Check(c.listing, true, c.inImage);
    EXPECT_EQ(verdict.refusal, c.refusal) << c.what;
    EXPECT_EQ(verdict.lookups, c.lookups) << c.what;
  }
}

TEST(ImageNameCheck, LookupsAreBoundedAndTheRestCounted) {
  std::vector<std::string> listing = {"\\"};
  for (int i = 0; i < 10; ++i) listing.push_back("\\x" + std::to_string(i) + ".");
  Verdict verdict = Check(listing, true, {}, 4);
  EXPECT_EQ(verdict.refusal, "");
  EXPECT_EQ(verdict.lookups.size(), 4u);
  EXPECT_EQ(verdict.unconfirmed, 6);
}

}  // namespace
}  // namespace tolvar::deployment
