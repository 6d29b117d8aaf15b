#include "common/utils/logger.h"

#include <array>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/system.h"

namespace tolvar {
namespace {

std::tm localNow() {
  std::tm local = platform::LocalTimeNow();
  return local;
}

// Debugger first, then standard output, flushed at once so a console sees each line as it
// is logged (and a forced end of the process loses nothing already logged). The line goes
// out as it stands: no second translation of its line ends.
void echo(std::string_view text) {
  platform::OutputDebugStringW(text);
  platform::WriteStandardOutput(text);
}

// One open, one write, a full flush and a close per line: concurrent writers in append mode
// each land their line whole, and nothing stays buffered across a crash.
Status appendLine(const std::string& path, std::string_view line) {
  // Never through a link: the log would land (and be reported) wherever the link points.
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::Open(path,
                                        platform::kOpenReadWrite | platform::kOpenCreate |
                                            platform::kOpenAppend | platform::kOpenNoLink,
                                        0644));
  RETURN_IF_ERROR(file.Write(line));
  RETURN_IF_ERROR(file.Sync());
  return file.Close();
}

}  // namespace

std::string FormatLogLine(const std::tm& localTime, std::string_view message) {
  // A message of several lines keeps the log's one line end: each line feed becomes "\r\n".
  std::string text;
  text.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) text.push_back('\r');
    text.push_back(message[i]);
  }
  return fmt::format("{}.{}.{} - {}:{}:{} -> {}\r\n", localTime.tm_mday, localTime.tm_mon + 1,
                     localTime.tm_year + 1900, localTime.tm_hour, localTime.tm_min,
                     localTime.tm_sec, text);
}

Logger Logger::FileLogger(const std::string& path) {
  Logger logger;
  logger.path_ = path;
  // A folder that cannot be made shows as an open error on the first line.
  (void)platform::CreateDirectories(platform::DirName(path), 0777);
  return logger;
}

Logger Logger::ServiceLogger(std::shared_ptr<service::Logger> sink) {
  Logger logger;
  logger.srvLogger_ = std::move(sink);
  return logger;
}

void Logger::WriteLine(std::string_view message) const { WriteLine(localNow(), message); }

void Logger::WriteLine(const std::tm& localTime, std::string_view message) const {
  const std::string line = FormatLogLine(localTime, message);
  Status delivered;
  if (!path_.empty()) {
    delivered = appendLine(path_, line);
  } else if (srvLogger_) {
    delivered = srvLogger_->Infof(line);
  }
  if (!delivered) echo(delivered.error().message() + "\r\n");
  echo(line);
  platform::CrashPointAfterLogLine(message);
}

Result<std::vector<uint8_t>> Logger::GetContentBytes() const {
  if (path_.empty()) return Errorf("only a file logger can call this method");
  // The content is sent to the server: never read it through a link.
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::Open(path_, platform::kOpenReadOnly | platform::kOpenNoLink));
  std::vector<uint8_t> content;
  std::array<uint8_t, 64 * 1024> buffer;
  while (true) {
    ASSIGN_OR_RETURN(size_t read, file.Read(buffer));
    if (read == 0) break;
    content.insert(content.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
  }
  return content;
}

}  // namespace tolvar
