// The host's programs are children of the test: a pipe on their standard input and one on
// their standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/machine.h"
#include "support/host/host.h"
#include "support/host/socket.h"

// Start hands this array to the new program, so variables changed through SetEnvironmentForTests
// before the call reach it.
extern char** environ;

namespace tolvar::testing {

// Binds to port 0, which makes the kernel pick an unused port, then asks getsockname which one it
// was. The socket is closed again so that the caller can bind the port; nothing reserves it in the
// meantime. Returns 0 on failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::string HostPath(const std::string& path) { return path; }

bool UnderWine() { return false; }

void SetEnvironmentForTests(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

Status InitMachineForTests(const std::string& root) { return platform::InitMachine(root, {}); }

Status CreateFileLinkForTests(const std::string& link, const std::string& target) {
  // symlink takes the target first, the reverse of this function's parameters.
  if (::symlink(target.c_str(), link.c_str()) != 0) return Errorf("symlink {}: errno {}", link, errno);
  return Ok();
}

Status CreateFolderLinkForTests(const std::string& link, const std::string& target) {
  return CreateFileLinkForTests(link, target);
}

namespace detail {

intptr_t ConnectLoopback(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(intptr_t socket, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may accept only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL makes a
    // closed peer an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = send(static_cast<int>(socket), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ReceiveAll(intptr_t socket) {
  std::string data;
  char buffer[16384];
  // Zero means that the peer closed and a negative value an error; both end the loop, and the
  // caller gets what had arrived.
  for (ssize_t n; (n = recv(static_cast<int>(socket), buffer, sizeof buffer, 0)) > 0;) {
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

void CloseSocket(intptr_t socket) { close(static_cast<int>(socket)); }

}  // namespace detail

struct ChildProcess::Impl {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe(in) != 0) return false;
  if (pipe(out) != 0) return false;
  // No later child may inherit these pipes (a server would never see the end of its input).
  for (int fd : {in[0], in[1], out[0], out[1]}) ioctl(fd, FIOCLEX);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so the program keeps descriptors
  // 0 and 1 while the original pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&impl_->pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While this process held the write end too, ReadLine would never see the end of the output.
  close(out[1]);
  impl_->in = in[1];
  impl_->out = out[0];
  if (rc != 0) {
    impl_->pid = -1;
    Stop();
    return false;
  }
  return true;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. An empty line and
// the end of the output both give "".
std::string ChildProcess::ReadLine() {
  std::string line;
  char c;
  while (impl_->out >= 0 && read(impl_->out, &c, 1) == 1) {
    if (c == '\n') break;
    line += c;
  }
  return line;
}

void ChildProcess::CloseInput() {
  if (impl_->in >= 0) close(impl_->in);
  impl_->in = -1;
}

// Forgets the pid once waited for, so a second call returns -1 and Stop cannot signal a reused
// pid. A program ended by a signal also gives -1.
int ChildProcess::Wait() {
  if (impl_->pid <= 0) return -1;
  int status = 0;
  waitpid(impl_->pid, &status, 0);
  impl_->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Stop() {
  CloseInput();
  if (impl_->pid > 0) {
    kill(impl_->pid, SIGTERM);
    Wait();
  }
  if (impl_->out >= 0) close(impl_->out);
  impl_->out = -1;
}

int ChildProcess::pid() const { return impl_->pid; }

}  // namespace tolvar::testing
