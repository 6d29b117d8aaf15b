// The few socket calls of the loopback helpers, per platform. Internal.
#pragma once

#include <cstdint>
#include <string>

namespace tolvar::testing::detail {

// A connected TCP socket to address:port (an IPv4 address), or -1.
intptr_t ConnectLoopback(const std::string& address, int port);
bool SendAll(intptr_t socket, const std::string& data);
// Everything the peer sends until it closes the connection.
std::string ReceiveAll(intptr_t socket);
void CloseSocket(intptr_t socket);

}  // namespace tolvar::testing::detail
