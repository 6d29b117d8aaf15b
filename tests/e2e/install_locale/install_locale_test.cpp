// The locale of an install run, on the built engine with the installed setup's language
// stored as DE: the crash report of the (failing) run carries it to the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/e2e_machine.h"

namespace tolvar::e2e {
namespace {

class InstallLocaleRun : public E2eMachine {};

TEST_F(InstallLocaleRun, LocaleComesFromTheCommandLineUnlessSilentOrTerminating) {
  std::string url = startServer();
  ASSERT_FALSE(url.empty());
  struct Case {
    std::vector<std::string> args;
    std::string locale;
  };
  const std::vector<Case> cases = {
      {{}, "de-ch"},
      {{"--locale", "en-US"}, "en-us"},
      {{"--locale", "fr-CH"}, "fr-ch"},
      {{"--locale", "en-US", "--silence"}, "de-ch"},
      {{"--locale", "en-US", "--terminate", "tv.ledger:1"}, "de-ch"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::error_code ignored;
    fs::remove_all(repo_ / "reports", ignored);
    std::vector<std::string> args = {"--url", url, "--datetime", "locale " + std::to_string(++n)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOutcome outcome = run(setup().string(), args);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;

    // This build fails every install action, so each run sends a crash report.
    auto reports = crashReportLogs();
    ASSERT_EQ(reports.size(), 1u);
    fs::path request = reports.front();
    auto json = nlohmann::json::parse(ReadText(request.replace_extension(".json")), nullptr, false);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["Context"]["SoftwareLocale"], c.locale);
    EXPECT_EQ(json["Context"]["IsManualOperation"], false);
  }
}

}  // namespace
}  // namespace tolvar::e2e
