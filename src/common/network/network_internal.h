// Shared between the files of the package only.
#pragma once

#include "common/utils/logger.h"

namespace tolvar::network::internal {

// The first transport failure of the process: switches retry mode on and, when proxy
// discovery finds a proxy, replaces the shared client by one that goes through it.
void EnterRetryModeAndDiscoverProxy(const Logger& logger);

}  // namespace tolvar::network::internal
