#include "common/utils/logger.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/test_support.h"

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::tm makeTime(int day, int month, int year, int hour, int minute, int second) {
  std::tm t{};
  t.tm_mday = day;
  t.tm_mon = month - 1;
  t.tm_year = year - 1900;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string asText(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("logger-test-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                       std::rand());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    debugFile_ = dir_ / "debug-output.txt";
    tolvar::testing::SetDebugOutputFile(debugFile_.string());
  }
  void TearDown() override {
    tolvar::testing::SetDebugOutputFile("");
    // Clear a read-only mark a test may have left, so the folder can go.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      (void)platform::SetFileAttributesW(entry.path().string(), platform::kFileAttributeNormal);
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  fs::path debugFile_;
};

TEST(FormatLogLine, NoZeroPaddingNoFraction) {
  struct Case {
    std::tm time;
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {makeTime(5, 1, 2025, 0, 0, 0), "start", "5.1.2025 - 0:0:0 -> start\r\n"},
      {makeTime(1, 3, 2024, 9, 5, 7), "x", "1.3.2024 - 9:5:7 -> x\r\n"},
      {makeTime(31, 12, 1999, 23, 59, 59), "", "31.12.1999 - 23:59:59 -> \r\n"},
      // Messages are written unchanged, line breaks and percent signs included.
      {makeTime(2, 2, 2022, 2, 2, 2), "a\nb 100% %s %d", "2.2.2022 - 2:2:2 -> a\nb 100% %s %d\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.time, c.message), c.line);
}

TEST_F(LoggerTest, FileLoggerCreatesFolderAppendsAcrossLoggersAndEchoes) {
  const std::string path = (dir_ / "logs" / "deep" / "run.log").string();
  const std::tm when = makeTime(5, 1, 2025, 0, 0, 0);

  ::testing::internal::CaptureStdout();
  Logger::FileLogger(path).WriteLine(when, "first run");
  Logger second = Logger::FileLogger(path);  // a later run on the same path
  second.WriteLine(when, "second run {}");
  second.Log("value {} {}", "50%", 3);
  std::string out = ::testing::internal::GetCapturedStdout();

  const std::string expected =
      "5.1.2025 - 0:0:0 -> first run\r\n5.1.2025 - 0:0:0 -> second run {}\r\n";
  std::string content = readFile(path);
  ASSERT_THAT(content, ::testing::StartsWith(expected));
  EXPECT_THAT(content, ::testing::MatchesRegex(
                           ".*\r\n[0-9]+\\.[0-9]+\\.[0-9]{4} - [0-9]+:[0-9]+:[0-9]+ -> value 50% 3\r\n"));
  EXPECT_EQ(out, content);
  EXPECT_EQ(readFile(debugFile_), content);

  auto bytes = second.GetContentBytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(asText(*bytes), content);

  auto info = platform::Stat(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode & 0777, 0644u);
}

TEST_F(LoggerTest, LoggerWithoutPathOnlyEchoes) {
  ::testing::internal::CaptureStdout();
  Logger().WriteLine(makeTime(5, 1, 2025, 0, 0, 0), "echo only");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "5.1.2025 - 0:0:0 -> echo only\r\n");
  EXPECT_EQ(readFile(debugFile_), out);
  // Nothing but the debug output appeared anywhere we look.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The line cannot reach the file: Log does not raise, the error text and then the line
// still reach standard output.
TEST_F(LoggerTest, UnwritableLogEchoesErrorThenLine) {
  const fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  const fs::path readOnly = dir_ / "readonly.log";
  std::ofstream(readOnly) << "kept\r\n";
  ASSERT_TRUE(platform::SetFileAttributesW(readOnly.string(), platform::kFileAttributeReadonly));

  for (const fs::path& path : {blocker / "logs" / "run.log", readOnly}) {
    Logger logger = Logger::FileLogger(path.string());
    ::testing::internal::CaptureStdout();
    logger.WriteLine(makeTime(5, 1, 2025, 0, 0, 0), "lost line");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(path.string())) << path;
    EXPECT_THAT(out, ::testing::EndsWith("\n5.1.2025 - 0:0:0 -> lost line\r\n")) << path;
  }
  EXPECT_EQ(readFile(readOnly), "kept\r\n");
}

class RecordingSink : public service::Logger {
 public:
  explicit RecordingSink(std::optional<tolvar::Error> failure) : failure_(std::move(failure)) {}
  Status Error(std::string_view) override { return tolvar::Errorf("unexpected"); }
  Status Errorf(std::string_view) override { return tolvar::Errorf("unexpected"); }
  Status Info(std::string_view) override { return tolvar::Errorf("unexpected"); }
  Status Infof(std::string_view text) override {
    lines.emplace_back(text);
    if (failure_) return *failure_;
    return Ok();
  }
  Status Warning(std::string_view) override { return tolvar::Errorf("unexpected"); }
  Status Warningf(std::string_view) override { return tolvar::Errorf("unexpected"); }

  std::vector<std::string> lines;

 private:
  std::optional<tolvar::Error> failure_;
};

TEST_F(LoggerTest, ServiceSinkGetsTheFinishedLine) {
  for (bool fails : {false, true}) {
    auto sink = std::make_shared<RecordingSink>(
        fails ? std::optional<Error>(Error("event log is full")) : std::nullopt);
    ::testing::internal::CaptureStdout();
    Logger::ServiceLogger(sink).WriteLine(makeTime(1, 3, 2024, 9, 5, 7), "svc");
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line = "1.3.2024 - 9:5:7 -> svc\r\n";
    EXPECT_EQ(sink->lines, std::vector<std::string>{line});
    EXPECT_EQ(out, fails ? "event log is full\n" + line : line);
  }
}

TEST_F(LoggerTest, GetContentBytesErrors) {
  auto noPath = Logger().GetContentBytes();
  ASSERT_FALSE(noPath.has_value());
  EXPECT_EQ(noPath.error().message(), "only a file logger can call this method");

  auto missing = Logger::FileLogger((dir_ / "never-written.log").string()).GetContentBytes();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().OSCode(), platform::kErrorFileNotFound);
}

// A log path that is a symbolic link is neither written nor read through: the line is not
// lost for the console, and what the link points at is left alone (and never reported).
TEST_F(LoggerTest, LinkAtTheLogPathIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere.txt";
  std::ofstream(target) << "secret\n";
  fs::create_symlink(target, dir_ / "Install x.log");
  Logger logger = Logger::FileLogger((dir_ / "Install x.log").string());

  ::testing::internal::CaptureStdout();
  logger.WriteLine(makeTime(1, 3, 2024, 9, 5, 7), "line");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("1.3.2024 - 9:5:7 -> line\r\n"));
  EXPECT_THAT(out, HasSubstr("open "));
  EXPECT_EQ(readFile(target), "secret\n");
  EXPECT_FALSE(logger.GetContentBytes().has_value());
}

TEST_F(LoggerTest, ConcurrentLinesLandWhole) {
  const std::string path = (dir_ / "concurrent.log").string();
  const Logger logger = Logger::FileLogger(path);
  constexpr int kThreads = 4;
  constexpr int kLines = 25;
  const std::string filler(300, 'x');

  ::testing::internal::CaptureStdout();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.Log("thread {} line {} {}", t, i, filler);
      });
    }
  }
  std::string out = ::testing::internal::GetCapturedStdout();

  std::string content = readFile(path);
  std::map<int, int> nextLine;  // per thread, lines stay in their thread's order
  size_t start = 0;
  int count = 0;
  const std::regex pattern("[0-9.]+ - [0-9:]+ -> thread ([0-9]) line ([0-9]+) x{300}");
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::smatch match;
    std::string line = content.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
    int thread = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), nextLine[thread]++);
    ++count;
    start = end + 2;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(out.size(), content.size());
}

}  // namespace
}  // namespace tolvar
