// Shared between the download files of the package only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tolvar::network {

// A transfer error at the network level (name resolution, connection, time-out, a connection
// lost during the transfer), as opposed to an answer the server gave.
Error NetworkError(std::string message);
bool IsNetworkError(const Error& error);

// A file larger than its request's bound (DownloadRequest::maxBytes): trying again cannot help.
Error OverBoundError(std::string message);
bool IsOverBoundError(const Error& error);

// "Bad content length in <method> response: <announced>, expected <expected>", with the
// announced length kept for AnnouncedLength.
Error ContentLengthError(std::string_view method, uint64_t announced, uint64_t expected);
std::optional<uint64_t> AnnouncedLength(const Error& error);

}  // namespace tolvar::network
