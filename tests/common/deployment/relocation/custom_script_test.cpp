#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "common/deployment/custom_script.h"
#include "common/environment/environment.h"
#include "platform/process.h"
#include "series_fixture.h"

namespace tolvar::deployment {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the probe received.
struct Report {
  // These leave out the probe's first two arguments, the report path and the exit code, which it
  // uses itself.
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
};

class CustomScriptTest : public testing::SeriesTest {
 protected:
  void SetUp() override {
    SeriesTest::SetUp();
    DeploySeries("S1");
    std::filesystem::create_directories(At("S1/tools"));
    std::filesystem::copy_file(TOLVAR_SCRIPT_PROBE, At("S1/tools/probe"));
    report_ = At("report.txt");
    manifest_.PackageVersion = "2024.3.1";
    // The launcher passes the size on in units of 1024 bytes, so 4096 reaches the script as "4".
    manifest_.SizeOnDisk = 4096;
  }

  // The probe in the series' tools folder, reporting to report_, ending with `exitCode`.
  model::CustomScript Probe(int exitCode = 0) const {
    model::CustomScript script;
    // The path is written with a Windows separator, while the tests expect the program to be found
    // at tools/probe.
    script.ExecutablePath = "tools\\probe";
    // The launcher has to expand %INSTALL_DIR% to the product folder for the report to land at
    // report_. "two words" must arrive as one argument, which shows that arguments are not split
    // at spaces.
    script.ExecutableArgs = std::vector<std::string>{"%INSTALL_DIR%/report.txt",
                                                     std::to_string(exitCode), "%GLOBAL_VERSION%",
                                                     "two words"};
    return script;
  }

  Report ReadReport() const {
    Report report;
    std::istringstream in(ReadAll(report_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("ARG ", 0) == 0) report.arguments.push_back(line.substr(4));
      if (line.rfind("ENV ", 0) == 0) {
        // The search starts after the four characters of "ENV ", and the first equals sign ends
        // the name, so a value may contain more of them: "ENV A=b=c" gives the name "A" and the
        // value "b=c".
        auto equals = line.find('=', 4);
        report.environment[line.substr(4, equals - 4)] = line.substr(equals + 1);
      }
    }
    return report;
  }

  // A detached script's report, waited for in real time.
  bool WaitForReport() const {
    // This gives up after about ten seconds, 1000 rounds of 10 ms. The probe renames its finished
    // report into place, so once the file exists it can be read in full.
    for (int i = 0; i < 1000 && !Exists(report_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Exists(report_);
  }

  std::string report_;
  model::Manifest manifest_;
};

// Sets an engine variable for one test.
class ScopedVariable {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // string literals. The last argument of setenv makes it replace a value that is already set.
  ScopedVariable(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  // The variable is removed, not set back to an earlier value, so that later tests do not inherit
  // it.
  ~ScopedVariable() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST_F(CustomScriptTest, AWaitedScriptReceivesExactlyItsEnvironment) {
  ScopedVariable shadow("STRATOCK_INSTALL_DIR", "engine's own value");
  ScopedVariable plain("TOLVAR_TEST_PLAIN", "kept");
  ScopedVariable withEquals("TOLVAR_TEST_EQUALS", "a=b");
  auto script = Probe();
  script.Environment = std::map<std::string, std::string>{
      {"STRATOCK_ACTION", "replaced"}, {"PACKAGE_VERSION", "v%GLOBAL_VERSION%"}};

  ASSERT_TRUE(LaunchCustomScript("install", false, script, manifest_, logger_));

  // Waited for: the report is there as soon as the call returns.
  Report report = ReadReport();
  EXPECT_EQ(report.arguments, (std::vector<std::string>{"2024.3.1", "two words"}));
  std::map<std::string, std::string> expected;
  for (const auto& [name, value] : platform::GetEnvironment()) {
    if (value.find('=') == std::string::npos) expected[name] = value;
  }
  expected.erase("TOLVAR_TEST_EQUALS");
  expected["STRATOCK_ACTION"] = "replaced";
  expected["STRATOCK_PACKAGE_DIR"] = At("S1");
  expected["STRATOCK_INSTALL_DIR"] = "engine's own value";
  expected["STRATOCK_STRATOCK_DIR"] = "stratock";
  expected["STRATOCK_WORKING_DIR"] = environment::WorkingFolder();
  expected["STRATOCK_STRATOCK_KEY"] = "SOFTWARE\\Norvane\\Tolvar Stratock";
  expected["STRATOCK_UNINSTALL_KEY"] =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar Stratock";
  expected["STRATOCK_GLOBAL_VERSION"] = "2024.3.1";
  expected["STRATOCK_ESTIMATED_SIZE"] = "4";
  expected["STRATOCK_BOOTSTRAPPER_NAME"] = "tolvar-boot.exe";
  expected["PACKAGE_VERSION"] = "v2024.3.1";
  // The launcher gives every child the system root.
  ASSERT_EQ(report.environment.count("SystemRoot"), 1u);
  if (!expected.count("SystemRoot")) expected["SystemRoot"] = report.environment["SystemRoot"];
  EXPECT_EQ(report.environment, expected);
  EXPECT_EQ(expected.count("TOLVAR_TEST_PLAIN"), 1u);

  const std::string log = ReadAll(logPath_);
  EXPECT_THAT(log, HasSubstr("launching custom script at path " + LatestFolder() + "/tools/probe"));
  EXPECT_THAT(log, HasSubstr("custom script output:\r\nprobe standard output\r\n"));
}

TEST_F(CustomScriptTest, WithoutTheLatestLinkThePackageFolderIsLatestItself) {
  // This removes the link and not the series behind it. The real folder made next would otherwise
  // be created through the link, inside S1.
  std::filesystem::remove(LatestFolder());
  std::filesystem::create_directories(At("latest/tools"));
  std::filesystem::copy_file(TOLVAR_SCRIPT_PROBE, At("latest/tools/probe"));

  ASSERT_TRUE(LaunchCustomScript("uninstall", false, Probe(), manifest_, logger_));

  Report report = ReadReport();
  // With no link to resolve, the launch still succeeds: the folder itself is used and the log
  // notes the failed lookup.
  EXPECT_EQ(report.environment["STRATOCK_PACKAGE_DIR"], LatestFolder());
  EXPECT_EQ(report.environment["STRATOCK_ACTION"], "uninstall");
  EXPECT_THAT(ReadAll(logPath_), HasSubstr("could not resolve latest folder: "));
}

// Once `latest` is gone, the package is a series: its script runs from there and is told so.
TEST_F(CustomScriptTest, AScriptOfASeriesRunsFromThatSeries) {
  std::filesystem::remove(LatestFolder());

  ASSERT_TRUE(LaunchCustomScript("uninstall", false, Probe(), manifest_, logger_, At("S1")));

  Report report = ReadReport();
  EXPECT_EQ(report.environment["STRATOCK_PACKAGE_DIR"], At("S1"));
  // The path worked out without launching must agree with the one that is started. The fallback
  // text makes a refusal show up as a plain mismatch.
  EXPECT_EQ(CustomScriptProgram(Probe(), manifest_, At("S1")).value_or("refused"), At("S1/tools/probe"));
  const std::string log = ReadAll(logPath_);
  EXPECT_THAT(log, HasSubstr("launching custom script at path " + At("S1/tools/probe")));
  EXPECT_THAT(log, Not(HasSubstr("could not resolve latest folder")));
}

// The script is waited for when ForceRunSync is set or when neither the caller nor the script asks
// for a detached run. The last row sets all three flags, and forcing wins.
TEST_F(CustomScriptTest, TheModeFollowsTheCallerAndTheScript) {
  struct Case {
    bool callerAsync, scriptAsync, forceSync, waited;
  };
  for (const Case& c : {Case{false, false, false, true}, Case{true, false, false, false},
                        Case{false, true, false, false}, Case{true, true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.callerAsync << c.scriptAsync << c.forceSync);
    // A report or log left by the previous round would satisfy the checks of this one.
    std::filesystem::remove(report_);
    ClearLog();
    auto script = Probe();
    script.RunAsync = c.scriptAsync;
    script.ForceRunSync = c.forceSync;

    ASSERT_TRUE(LaunchCustomScript("install", c.callerAsync, script, manifest_, logger_));

    const std::string log = ReadAll(logPath_);
    if (c.waited) {
      EXPECT_TRUE(Exists(report_));
      EXPECT_THAT(log, HasSubstr("custom script output:"));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("custom script output:")));
      // Waiting also makes sure that this round's script has written its report before the next
      // round removes the file.
      EXPECT_TRUE(WaitForReport());
      EXPECT_EQ(ReadReport().environment["STRATOCK_ACTION"], "install");
    }
  }
}

TEST_F(CustomScriptTest, AWaitedScriptThatFailsGivesItsExitCode) {
  WriteFile("S1/tools/fail.sh", "#!/bin/sh\necho \"cannot go on: $1\" >&2\nexit 3\n");
  std::filesystem::permissions(At("S1/tools/fail.sh"), std::filesystem::perms::owner_all);
  model::CustomScript script;
  script.ExecutablePath = "tools/fail.sh";
  script.ExecutableArgs = std::vector<std::string>{"%BOOTSTRAPPER_NAME%"};
  script.IsConsole = true;

  auto failed = LaunchCustomScript("install", false, script, manifest_, logger_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "custom script exited with code: 3");
  EXPECT_THAT(ReadAll(logPath_),
              HasSubstr("custom script output:\r\ncannot go on: tolvar-boot.exe\r\n"));

  auto nonZeroProbe = LaunchCustomScript("install", false, Probe(7), manifest_, logger_);
  ASSERT_FALSE(nonZeroProbe);
  EXPECT_EQ(nonZeroProbe.error().message(), "custom script exited with code: 7");
  EXPECT_THAT(ReadAll(logPath_), HasSubstr("custom script output:\r\nprobe standard error\r\n"));
}

// A script that prints without end costs the engine a bounded part of its output, in memory
// and in the log, which says how much was left out.
TEST_F(CustomScriptTest, TheOutputOfAWaitedScriptIsLoggedWithABound) {
  WriteFile("S1/tools/chatty.sh",
            "#!/bin/sh\nprintf FIRST\nhead -c 20000000 /dev/zero | tr '\\0' x\nprintf LAST\n");
  std::filesystem::permissions(At("S1/tools/chatty.sh"), std::filesystem::perms::owner_all);
  model::CustomScript script;
  script.ExecutablePath = "tools/chatty.sh";

  ASSERT_TRUE(LaunchCustomScript("install", false, script, manifest_, logger_));
  const std::string log = ReadAll(logPath_);
  const uint64_t dropped = 20000009 - kKeptOutputHeadBytes - kKeptOutputTailBytes;
  EXPECT_THAT(log, HasSubstr("custom script output:\r\nFIRSTxxx"));
  EXPECT_THAT(log, HasSubstr("xxx\r\n[... " + std::to_string(dropped) +
                             " bytes of output dropped ...]\r\nxxx"));
  EXPECT_THAT(log, HasSubstr("xxxLAST"));
  EXPECT_LT(log.size(), 2 * (kKeptOutputHeadBytes + kKeptOutputTailBytes));
}

TEST_F(CustomScriptTest, AScriptThatCannotStart) {
  model::CustomScript script;
  script.ExecutablePath = "tools\\missing.exe";

  // A waited launch reports a failed start as exit code 1 and keeps the system error, 2 for a
  // missing file, as its cause. A detached launch returns the system error directly.
  auto waited = LaunchCustomScript("install", false, script, manifest_, logger_);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "custom script exited with code: 1");
  ASSERT_NE(waited.error().cause(), nullptr);
  EXPECT_EQ(waited.error().cause()->OSCode(), 2u);

  auto detached = LaunchCustomScript("install", true, script, manifest_, logger_);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().OSCode(), 2u);
}

// Only a program of the package is started: a script path that leads out of the series, by
// its text or through a link of the image, starts nothing, waited for or not.
TEST_F(CustomScriptTest, AScriptOutsideTheSeriesIsRefused) {
  const std::string outside = root_ + "/outside/probe";
  std::filesystem::create_directories(root_ + "/outside");
  std::filesystem::copy_file(TOLVAR_SCRIPT_PROBE, outside);
  std::filesystem::create_symlink(outside, At("S1/tools/linked"));
  struct Case {
    std::string path;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"..\\..\\..\\outside\\probe", "leads out of"},
      {"tools\\linked", "goes through the link"},
  };
  for (const Case& c : cases) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(c.path + (async ? " detached" : " waited"));
      model::CustomScript script = Probe();
      // The probe's arguments stay in place, so a script started by mistake would leave a report.
      script.ExecutablePath = c.path;
      auto refused = LaunchCustomScript("install", async, script, manifest_, logger_);
      ASSERT_FALSE(refused);
      EXPECT_THAT(refused.error().message(), HasSubstr(c.refusal));
    }
  }
  // A detached script could still be starting when the launch returns. The pause gives it time to
  // write the report whose absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(Exists(report_));
}

TEST_F(CustomScriptTest, AnEmptyPathStartsNothing) {
  model::CustomScript script;
  script.ExecutableArgs = std::vector<std::string>{"%INSTALL_DIR%/report.txt", "0"};
  // A waited script would have finished when the call returns, so the missing report proves that
  // nothing ran.
  script.ForceRunSync = true;

  EXPECT_TRUE(LaunchCustomScript("install", false, script, manifest_, logger_));
  EXPECT_FALSE(Exists(report_));
  EXPECT_THAT(ReadAll(logPath_), Not(HasSubstr("launching custom script")));
}

}  // namespace
}  // namespace tolvar::deployment
