// The single log sink of the engine: a small value (a file path and an optional service
// sink) passed by value to every operation that logs. Each line is appended to the file
// with its own open, write, full flush and close, and echoed to the debugger output and to
// standard output. The file is never written or read through a symbolic link.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "service/logger.h"

namespace tolvar {

// One log line for a local time: "d.m.yyyy - h:m:s -> message\r\n", nothing zero-padded; a
// line feed inside the message is written "\r\n" too.
std::string FormatLogLine(const std::tm& localTime, std::string_view message);

class Logger {
 public:
  // A logger that only echoes.
  Logger() = default;

  // A file logger on `path`; creates the file's folder (a failure shows at the first line).
  static Logger FileLogger(const std::string& path);
  // A logger that hands its lines to a service sink (used only when it has no path).
  static Logger ServiceLogger(std::shared_ptr<service::Logger> sink);

  // Formats the message with {fmt} and writes one line "d.m.yyyy - h:m:s -> message\r\n".
  template <typename... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) const {
    WriteLine(fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes the message unchanged (no formatting), stamped with the current local time.
  void WriteLine(std::string_view message) const;
  // The same with a given local time.
  void WriteLine(const std::tm& localTime, std::string_view message) const;

  // The whole content of the log file; a missing file is an error, not empty content.
  Result<std::vector<uint8_t>> GetContentBytes() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<service::Logger> srvLogger_;
};

}  // namespace tolvar
