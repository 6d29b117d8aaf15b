/*
 * Lets a test probe a loopback port, either by connecting and closing or by one simple HTTP
 * request, and holds two small helpers for Wine notes and the build folder. Each socket is opened
 * and closed within a single call.
 */
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "support/host/host.h"
#include "support/host/socket.h"
#include "platform/process.h"

namespace tolvar::testing {

bool PortAnswers(int port, const std::string& address) {
  intptr_t socket = detail::ConnectLoopback(address, port);
  if (socket < 0) return false;
  detail::CloseSocket(socket);
  return true;
}

std::optional<LoopbackAnswer> LoopbackGet(int port, const std::string& path) {
  intptr_t socket = detail::ConnectLoopback("127.0.0.1", port);
  if (socket < 0) return std::nullopt;
  const bool sent = detail::SendAll(
      socket, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  // HTTP/1.0 without keep-alive lets the server mark the end of its answer by closing the
  // connection.
  std::string answer = sent ? detail::ReceiveAll(socket) : "";
  detail::CloseSocket(socket);
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  auto end = answer.find("\r\n\r\n");
  auto space = answer.find(' ');
  if (!answer.starts_with("HTTP/") || end == std::string::npos || space == std::string::npos) {
    return std::nullopt;
  }
  // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi starts at 9 and stops after 200.
  return LoopbackAnswer{std::atoi(answer.c_str() + space + 1), answer.substr(end + 4)};
}

void NoteWineDeparture(const std::string& what) {
  std::cout << "[ WINE     ] " << what << std::endl;
  ::testing::Test::RecordProperty("wine", what);
}

std::string HostBuildDir() {
  for (const char* name : {"TOLVAR_HOST_BUILD_DIR", "TOLVAR_BUILD_DIR"}) {
    // An empty variable counts as unset.
    if (auto value = platform::GetEnvironmentVariableW(name); value && !value->empty()) return *value;
  }
  return ".";
}

}  // namespace tolvar::testing
