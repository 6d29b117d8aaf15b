// Test support: a child program with a pipe on its standard input and its standard output,
// for the peers the tests talk to (tolvar-server, a proxy). Closing the input pipe asks a
// tolvar-server to stop; the destructor closes it, ends the child and reaps it.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tolvar::testing {

// A loopback port that nothing listens on right now (0 when none could be found).
inline int FreePort() {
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

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Starts `argv[0]` (a path) with the arguments; false when it cannot be started.
  bool Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // <fcntl.h> would clash with the platform's open-flag names, so close-on-exec is set
    // with ioctl: no later child may inherit these pipes (a server would never see EOF).
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) return false;
    for (int fd : {in[0], in[1], out[0], out[1]}) ioctl(fd, FIOCLEX);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      Stop();
      return false;
    }
    return true;
  }

  // One line of the child's standard output, without its line break ("" at the end).
  std::string ReadLine() {
    std::string line;
    char c;
    while (stdout_ >= 0 && read(stdout_, &c, 1) == 1) {
      if (c == '\n') break;
      line += c;
    }
    return line;
  }

  // Closes the child's standard input, which asks a tolvar-server to stop.
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Waits for the child's end and gives its exit status (-1 when it did not exit normally).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Stop() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace tolvar::testing
