// tolvar-owner driving the fake engine: exit codes, the record, the plain output and Ctrl-C.
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace tolvar::interop::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

::testing::Environment* const machine =
    ::testing::AddGlobalTestEnvironment(new MachineEnvironment);

std::vector<nlohmann::json> ReadRecord(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream text(ReadFile(path));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

class OwnerToolTest : public ::testing::Test {
 protected:
  platform::ProcessOutcome RunOwner(const std::vector<std::string>& arguments) {
    platform::ProcessStartInfo start;
    start.executable = OwnerToolPath();
    start.arguments = arguments;
    auto outcome = platform::RunProcess(start);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    return outcome.value_or(platform::ProcessOutcome{-1, "", ""});
  }
  // The owner runs the fake engine, which watches it under its executable's name.
  platform::ProcessOutcome RunWithEngine(const std::string& script,
                                         std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--owner-name", "tolvar-owner"});
    options.insert(options.end(), {"--", FakeEnginePath(), script});
    return RunOwner(options);
  }
  std::string Record() const { return dir_.File("record.jsonl"); }

  TempDir dir_;
};

TEST_F(OwnerToolTest, ExitCodeAndLastLineTellTheOutcome) {
  struct Case {
    const char* script;
    int exitCode;
    const char* lastLine;
  };
  for (const Case& c : {Case{"success", 0, "Result: success"},
                        Case{"restart", 1, "Result: success, a restart is required"},
                        Case{"failure", 2, "Result: failed: not enough disk space on C:"},
                        Case{"cancelled", 3, "Result: cancelled"},
                        Case{"question", 4, "without a result."}}) {
    auto outcome = RunWithEngine(c.script);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.script;
    EXPECT_THAT(outcome.standardOutput, HasSubstr(c.lastLine)) << c.script;
  }
}

TEST_F(OwnerToolTest, RecordsEveryMessageAsOneJsonLine) {
  auto outcome = RunWithEngine("success", {"--record", Record()});
  EXPECT_EQ(outcome.exitCode, 0);
  // Plain lines when the output is no terminal.
  EXPECT_THAT(outcome.standardOutput, HasSubstr("step: Installing Tolvar...\n"));
  EXPECT_THAT(outcome.standardOutput, Not(HasSubstr("\x1b[")));

  auto lines = ReadRecord(Record());
  ASSERT_EQ(lines.size(), 3u) << ReadFile(Record());
  // Progress is posted and may overtake the step; the result is sent last and waited for.
  nlohmann::json step, progress;
  for (const auto& line : lines) {
    if (line["type"] == kStep) step = line;
    if (line["type"] == kProgress) progress = line;
  }
  EXPECT_EQ(step["form"], "text");
  EXPECT_EQ(step["text"], "Installing Tolvar...");
  EXPECT_EQ(step["cbData"], 45);
  EXPECT_EQ(progress["form"], "value");
  EXPECT_EQ(progress["value"], 100);
  EXPECT_EQ(lines[2]["type"], kResult);
  EXPECT_EQ(lines[2]["form"], "value");
  EXPECT_EQ(lines[2]["value"], 0);
  for (const auto& line : lines) EXPECT_TRUE(line["time"].is_string());
}

// A font-change broadcast before the malformed message is neither shown nor recorded.
TEST_F(OwnerToolTest, MalformedCopyDataIsShownAndIgnored) {
  auto outcome = RunWithEngine("malformed", {"--record", Record()});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_THAT(outcome.standardOutput, HasSubstr("Ignored a malformed message: "));
  EXPECT_EQ(outcome.standardOutput.find("Ignored a malformed message: "),
            outcome.standardOutput.rfind("Ignored a malformed message: "));
  auto lines = ReadRecord(Record());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["form"], "malformed");
  EXPECT_EQ(lines[1]["text"], "after");
  EXPECT_EQ(lines[2]["value"], 0);
}

TEST_F(OwnerToolTest, BadArgumentsShowUsage) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"--record"}, {"--bogus", "--", "x"}, {"--owner-name", "boot", "--"}}) {
    auto outcome = RunOwner(arguments);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.standardError, HasSubstr("Usage: tolvar-owner"));
  }
  auto help = RunOwner({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.standardOutput, HasSubstr("Usage: tolvar-owner"));
}

TEST_F(OwnerToolTest, TheEngineWatchesTheOwnerUnderTheGivenName) {
  // Under a name the owner's executable does not carry, the engine's watch takes the owner
  // for gone and ends the engine with code 3 before its result.
  auto wrong = RunOwner({"--owner-name", "tolvar-boot", "--", FakeEnginePath(), "uncancellable"});
  EXPECT_EQ(wrong.exitCode, 4);
  EXPECT_THAT(wrong.standardOutput, HasSubstr("exit code 3"));
  EXPECT_THAT(wrong.standardOutput, HasSubstr("--owner-name"));
}

// Ctrl-C as a terminal sends it: to every process of the foreground job, the owner and the
// engine it started. The owner runs as the leader of its own group for that.
class OwnerInterruptTest : public OwnerToolTest {
 protected:
  platform::DWORD StartOwner(const std::string& script) {
    platform::ProcessStartInfo start;
    start.executable = "setsid";
    start.arguments = {"sh", "-c",
                       "exec \"$0\" --owner-name tolvar-owner --record \"$1\" -- \"$2\" \"$3\" > \"$4\"",
                       OwnerToolPath(), Record(), FakeEnginePath(), script, Output()};
    auto pid = platform::CreateProcessW(start);
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(0);
  }
  bool Recorded(const std::string& fragment) {
    return Eventually([&] { return ReadFile(Record()).find(fragment) != std::string::npos; });
  }
  std::string Output() const { return dir_.File("out.txt"); }
};

TEST_F(OwnerInterruptTest, EndsTheEngineWhileCancellable) {
  const platform::DWORD owner = StartOwner("wait");
  ASSERT_TRUE(Recorded("Downloading..."));
  ASSERT_EQ(::kill(-static_cast<int>(owner), SIGINT), 0);
  auto code = platform::WaitForProcess(owner);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  const std::string out = ReadFile(Output());
  EXPECT_THAT(out, HasSubstr("Ctrl-C: cancelling"));
  EXPECT_THAT(out, HasSubstr("Result: cancelled"));
}

TEST_F(OwnerInterruptTest, RefusesWhileTheRunCannotBeCancelled) {
  const platform::DWORD owner = StartOwner("uncancellable");
  ASSERT_TRUE(Recorded("\"cancellable state\""));
  ASSERT_EQ(::kill(-static_cast<int>(owner), SIGINT), 0);
  auto code = platform::WaitForProcess(owner);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  const std::string out = ReadFile(Output());
  EXPECT_THAT(out, HasSubstr("Ctrl-C: the run cannot be cancelled now; it goes on."));
  EXPECT_THAT(out, HasSubstr("Result: success"));
}

}  // namespace
}  // namespace tolvar::interop::testing
