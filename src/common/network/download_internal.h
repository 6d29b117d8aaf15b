// Shared between the download files of the package only.
#pragma once

#include "base/error.h"

namespace tolvar::network {

// A transfer error at the network level (name resolution, connection, time-out, a connection
// lost during the transfer), as opposed to an answer the server gave.
Error NetworkError(std::string message);
bool IsNetworkError(const Error& error);

}  // namespace tolvar::network
