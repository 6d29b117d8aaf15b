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
#include "platform/process.h"
#include "support/helper_process.h"
#include "support/host/host.h"
#include "support/test_support.h"

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// std::tm counts months from 0 and years from 1900: makeTime(5, 1, 2025, 0, 0, 0) stores tm_mon 0
// and tm_year 125. Fields not set here, such as the weekday, stay zero.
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
  // Binary mode keeps "\r\n" as two bytes on Windows, so whole contents can be compared. A file
  // that cannot be opened reads as empty text, not as a failure.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string asText(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Bytes as they are: a text-mode stream would turn "\n" into "\r\n" on Windows.
void writeFile(const fs::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

// A child that logs to standard output only: one line of several lines and letters beyond
// ASCII.
int LogToStandardOutput(const std::vector<std::string>&) {
  Logger().WriteLine(makeTime(5, 1, 2025, 0, 0, 0), "first\nsecond Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC");
  Logger().WriteLine(makeTime(5, 1, 2025, 0, 0, 1), "third");
  return 0;
}
const int kCommands[] = {platform::testing::DispatchCommand("log", LogToStandardOutput)};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part can repeat in a later run, so whatever an earlier run left under this name
    // is removed before the folder is created.
    dir_ = fs::temp_directory_path() /
           fmt::format("logger-test-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                       std::rand());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // This file lies inside dir_, so a test that counts the folder's entries must allow for it.
    debugFile_ = dir_ / "debug-output.txt";
    tolvar::testing::SetDebugOutputFile(debugFile_.string());
  }
  void TearDown() override {
    // The debug output is taken off the file first, because the folder that holds it is about to
    // be deleted.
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
      // Messages are written unchanged, percent signs included; a line feed inside takes the
      // log's one line end.
      {makeTime(2, 2, 2022, 2, 2, 2), "a\nb 100% %s %d", "2.2.2022 - 2:2:2 -> a\r\nb 100% %s %d\r\n"},
      {makeTime(2, 2, 2022, 2, 2, 2), "a\r\nb\n\nc\r", "2.2.2022 - 2:2:2 -> a\r\nb\r\n\r\nc\r\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.time, c.message), c.line);
}

TEST_F(LoggerTest, FileLoggerCreatesFolderAppendsAcrossLoggersAndEchoes) {
  const std::string path = (dir_ / "logs" / "deep" / "run.log").string();
  const std::tm when = makeTime(5, 1, 2025, 0, 0, 0);

  Logger second;
  const std::string out = tolvar::testing::CaptureStandardOutput([&] {
    Logger::FileLogger(path).WriteLine(when, "first run");
    second = Logger::FileLogger(path);  // a later run on the same path
    second.WriteLine(when, "second run {}");
    second.Log("value {} {}", "50%", 3);
  });

  const std::string expected =
      "5.1.2025 - 0:0:0 -> first run\r\n5.1.2025 - 0:0:0 -> second run {}\r\n";
  std::string content = readFile(path);
  ASSERT_THAT(content, ::testing::StartsWith(expected));
  // std::regex: gtest's simple regex on Windows has no bracket expressions or counts. [\s\S]
  // is any byte, line breaks included.
  const std::regex lastLine(
      "[\\s\\S]*\r\n[0-9]+\\.[0-9]+\\.[0-9]{4} - [0-9]+:[0-9]+:[0-9]+ -> value 50% 3\r\n");
  EXPECT_TRUE(std::regex_match(content, lastLine)) << content;
  EXPECT_EQ(out, content);
  EXPECT_EQ(readFile(debugFile_), content);

  auto bytes = second.GetContentBytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(asText(*bytes), content);

  auto info = platform::Stat(path);
  ASSERT_TRUE(info.has_value());
  if (platform::kPathSeparator == '/') {
    EXPECT_EQ(info->mode & 0777, 0644u);  // the emulated machine keeps the host's modes
  } else {
    // Windows has the read-only attribute in place of modes: the log stays writable.
    auto attributes = platform::GetFileAttributesW(path);
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(*attributes & platform::kFileAttributeReadonly, 0u);
  }
}

// What a console or a reader of the program's output gets: the lines as logged, each with one
// line end (no second translation), the letters as UTF-8.
TEST_F(LoggerTest, StandardOutputGetsTheLinesAsLogged) {
  (void)kCommands;
  auto outcome = platform::RunProcess(platform::testing::HelperCommand("log"));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exitCode, 0) << outcome->standardError;
  EXPECT_EQ(outcome->standardOutput,
            "5.1.2025 - 0:0:0 -> first\r\nsecond Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC\r\n"
            "5.1.2025 - 0:0:1 -> third\r\n");
}

TEST_F(LoggerTest, LoggerWithoutPathOnlyEchoes) {
  const std::string out = tolvar::testing::CaptureStandardOutput([&] {
    Logger().WriteLine(makeTime(5, 1, 2025, 0, 0, 0), "echo only");
  });
  EXPECT_EQ(out, "5.1.2025 - 0:0:0 -> echo only\r\n");
  EXPECT_EQ(readFile(debugFile_), out);
  // Nothing but the debug output appeared anywhere we look.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The line cannot reach the file: Log does not raise, the error text and then the line
// still reach standard output.
TEST_F(LoggerTest, UnwritableLogEchoesErrorThenLine) {
  const fs::path blocker = dir_ / "not-a-folder";
  writeFile(blocker, "x");
  const fs::path readOnly = dir_ / "readonly.log";
  writeFile(readOnly, "kept\r\n");
  ASSERT_TRUE(platform::SetFileAttributesW(readOnly.string(), platform::kFileAttributeReadonly));
  std::vector<fs::path> unwritable = {blocker / "logs" / "run.log", readOnly};
  if (platform::File::Open(readOnly.string(), platform::kOpenWriteOnly | platform::kOpenAppend)) {
    ASSERT_TRUE(testing::RunningUnderWine()) << "the platform should refuse writing a read-only file";
    testing::NoteWineDeparture("a read-only file opens for writing (the test runs as the host's "
                               "root): the line lands in the read-only log");
    unwritable.pop_back();
  }

  for (const fs::path& path : unwritable) {
    Logger logger = Logger::FileLogger(path.string());
    const std::string out = tolvar::testing::CaptureStandardOutput([&] {
      logger.WriteLine(makeTime(5, 1, 2025, 0, 0, 0), "lost line");
    });
    EXPECT_THAT(out, HasSubstr(path.string())) << path;
    EXPECT_THAT(out, ::testing::EndsWith(".\r\n5.1.2025 - 0:0:0 -> lost line\r\n")) << path;
  }
  if (unwritable.back() == readOnly) {
    EXPECT_EQ(readFile(readOnly), "kept\r\n");
  } else {
    Logger::FileLogger(readOnly.string()).WriteLine(makeTime(5, 1, 2025, 0, 0, 0), "lost line");
    EXPECT_EQ(readFile(readOnly), "kept\r\n5.1.2025 - 0:0:0 -> lost line\r\n");
  }
}

// A service log that keeps what Infof receives. The other methods answer with an error, so a line
// sent through one of them would leave the list empty and put "unexpected" into the output.
class RecordingSink : public service::Logger {
 public:
  explicit RecordingSink(std::optional<tolvar::Error> failure) : failure_(std::move(failure)) {}
  Status Error(std::string_view) override { return tolvar::Errorf("unexpected"); }
  Status Errorf(std::string_view) override { return tolvar::Errorf("unexpected"); }
  Status Info(std::string_view) override { return tolvar::Errorf("unexpected"); }
  Status Infof(std::string_view text) override {
    // Recorded before the failure is returned, so the test sees the line that was tried in both
    // cases.
    lines.emplace_back(text);
    if (failure_) return *failure_;
    return Ok();
  }
  Status Warning(std::string_view) override { return tolvar::Errorf("unexpected"); }
  Status Warningf(std::string_view) override { return tolvar::Errorf("unexpected"); }

  std::vector<std::string> lines;

 private:
  // Copied out on each call and never moved from, so a sink told to fail keeps failing.
  std::optional<tolvar::Error> failure_;
};

TEST_F(LoggerTest, ServiceSinkGetsTheFinishedLine) {
  for (bool fails : {false, true}) {
    auto sink = std::make_shared<RecordingSink>(
        fails ? std::optional<Error>(Error("event log is full")) : std::nullopt);
    const std::string out = tolvar::testing::CaptureStandardOutput([&] {
      Logger::ServiceLogger(sink).WriteLine(makeTime(1, 3, 2024, 9, 5, 7), "svc");
    });
    const std::string line = "1.3.2024 - 9:5:7 -> svc\r\n";
    EXPECT_EQ(sink->lines, std::vector<std::string>{line});
    EXPECT_EQ(out, fails ? "event log is full\r\n" + line : line);
  }
}

TEST_F(LoggerTest, GetContentBytesErrors) {
  auto noPath = Logger().GetContentBytes();
  ASSERT_FALSE(noPath.has_value());
  EXPECT_EQ(noPath.error().message(), "only a file logger can call this method");

  // Making a file logger must not create its file: reading before the first write gives the
  // system's file-not-found code, whereas a logger without a path is refused with a message of its
  // own.
  auto missing = Logger::FileLogger((dir_ / "never-written.log").string()).GetContentBytes();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().OSCode(), platform::kErrorFileNotFound);
}

// A log path that is a symbolic link is neither written nor read through: the line is not
// lost for the console, and what the link points at is left alone (and never reported).
TEST_F(LoggerTest, LinkAtTheLogPathIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere.txt";
  writeFile(target, "secret\n");
  if (Status linked = testing::CreateFileLinkForTests((dir_ / "Install x.log").string(), target.string());
      !linked) {
    ASSERT_TRUE(testing::RunningUnderWine()) << linked.error().message();
    testing::NoteWineDeparture("no file link can be made (" + linked.error().message() +
                               "): the log through a link is not checked");
    GTEST_SKIP();
  }
  Logger logger = Logger::FileLogger((dir_ / "Install x.log").string());

  const std::string out = tolvar::testing::CaptureStandardOutput([&] {
    logger.WriteLine(makeTime(1, 3, 2024, 9, 5, 7), "line");
  });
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

  const std::string out = tolvar::testing::CaptureStandardOutput([&] {
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) logger.Log("thread {} line {} {}", t, i, filler);
        });
      }
    }
  });

  // Every line whole, all of them, each thread's in its order.
  auto checkLines = [&](const std::string& text, const char* what) {
    SCOPED_TRACE(what);
    std::map<int, int> nextLine;
    size_t start = 0;
    int count = 0;
    const std::regex pattern("[0-9.]+ - [0-9:]+ -> thread ([0-9]) line ([0-9]+) x{300}");
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      std::smatch match;
      std::string line = text.substr(start, end - start);
      ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
      int thread = std::stoi(match[1]);
      EXPECT_EQ(std::stoi(match[2]), nextLine[thread]++);
      ++count;
      start = end + 2;
    }
    EXPECT_EQ(count, kThreads * kLines);
  };
  checkLines(out, "standard output");
  std::string content = readFile(path);
  if (testing::RunningUnderWine()) {
    testing::NoteWineDeparture("appends through separate handles are not atomic: concurrent "
                               "lines may overwrite each other in the file; the echoed lines are "
                               "checked whole");
    EXPECT_FALSE(content.empty());
    EXPECT_LE(content.size(), out.size());
    return;
  }
  checkLines(content, "log file");
  EXPECT_EQ(out.size(), content.size());
}

}  // namespace
}  // namespace tolvar
