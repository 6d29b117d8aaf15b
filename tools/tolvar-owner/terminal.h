// The few terminal and signal services tolvar-owner needs from the host.
#pragma once

#include <cstdio>

namespace tolvar::owner {

bool IsTerminal(std::FILE* stream);
// The terminal's width in columns, 80 when unknown.
int TerminalColumns(std::FILE* stream);

// Blocks Ctrl-C (SIGINT) for the whole process, so that it is only ever taken by
// WaitForInterrupt. Call before any thread starts.
void BlockInterrupt();
// Waits for the next Ctrl-C.
void WaitForInterrupt();

// While it lives, programs started by this process ignore Ctrl-C for their whole run (an
// ignored signal stays ignored across exec). The terminal sends Ctrl-C to every program of
// the foreground job; the engine must not end behind the owner's back, since the owner
// decides whether the run may be cancelled now.
class ChildrenIgnoreInterrupt {
 public:
  ChildrenIgnoreInterrupt();
  ~ChildrenIgnoreInterrupt();
  ChildrenIgnoreInterrupt(const ChildrenIgnoreInterrupt&) = delete;
  ChildrenIgnoreInterrupt& operator=(const ChildrenIgnoreInterrupt&) = delete;
};

}  // namespace tolvar::owner
