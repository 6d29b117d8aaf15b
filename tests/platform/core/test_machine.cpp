/*
 * Passes the platform tests' file and folder helpers on to the shared test support, so these tests
 * can use them from their own namespace.
 */
#include "test_machine.h"

#include "support/helper_process.h"
#include "support/test_support.h"

namespace tolvar::platform::testing {

std::string MakeHostTempFolder(std::string_view prefix) { return tolvar::testing::MakeTempFolder(prefix); }

std::string ReadText(const std::string& path) { return ReadFile(path); }

void WriteText(const std::string& path, const std::string& text) { WriteFile(path, text); }

}  // namespace tolvar::platform::testing
