/*
 * Checks that CheckIsSupported compares the end of the path, case included, with two file names,
 * and that the refusal repeats the path it was given.
 */
#include "installer/scripts/scripts.h"

#include <gtest/gtest.h>

namespace tolvar::scripts {
namespace {

TEST(CheckIsSupported, AcceptsOnlyTheTwoScriptNamesCaseSensitively) {
  for (const char* path : {"C:/x/install.json", "manifest.json", "D:/y/my-manifest.json"}) {
    EXPECT_TRUE(CheckIsSupported(path)) << path;
  }
  // A change of case, a further ending and an empty path are each refused.
  for (const char* path : {"C:/x/setup.ps1", "C:/x/Install.json", "C:/x/install.JSON",
                           "C:/x/install.json.bak", ""}) {
    Status status = CheckIsSupported(path);
    ASSERT_FALSE(status) << path;
    EXPECT_EQ(status.error().message(),
              std::string("supported custom scripts are: install.json, manifest.json, but "
                          "script is ") + path);
  }
}

}  // namespace
}  // namespace tolvar::scripts
