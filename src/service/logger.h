// The log sink of the Windows-service wrapper. The engine's Logger only uses Infof, and only
// when it has no file.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tolvar::service {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual Status Error(std::string_view text) = 0;
  virtual Status Errorf(std::string_view text) = 0;
  virtual Status Info(std::string_view text) = 0;
  virtual Status Infof(std::string_view text) = 0;
  virtual Status Warning(std::string_view text) = 0;
  virtual Status Warningf(std::string_view text) = 0;
};

}  // namespace tolvar::service
