/*
 * Takes Ctrl-C by blocking SIGINT and waiting for it with sigwait, so no signal handler runs.
 */
#include "../terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tolvar::owner {

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int TerminalColumns(std::FILE* stream) {
  struct winsize size {};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

namespace {
sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockInterrupt() {
  // Threads inherit the mask of the thread that creates them, hence the call before the first one.
  const sigset_t set = InterruptSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForInterrupt() {
  const sigset_t set = InterruptSet();
  int signal = 0;
  while (::sigwait(&set, &signal) != 0) {
  }
}

// A Ctrl-C typed during the start is lost; the window is one process creation long.
ChildrenIgnoreInterrupt::ChildrenIgnoreInterrupt() { ::signal(SIGINT, SIG_IGN); }
// An ignored SIGINT would be discarded; with the default action a blocked one stays pending for
// sigwait.
ChildrenIgnoreInterrupt::~ChildrenIgnoreInterrupt() { ::signal(SIGINT, SIG_DFL); }

}  // namespace tolvar::owner
