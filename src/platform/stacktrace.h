// Stack traces for the workflow guard: the stack of the calling thread now, and the stack
// the calling thread had when it last threw an exception (by the time a handler runs, the
// stack of the fault has already been unwound).
#pragma once

#include <string>

namespace tolvar::platform {

// One frame per line, innermost first.
std::string CaptureStackTrace();

// The stack of this thread's most recent throw; empty when it has not thrown.
std::string LastThrowStackTrace();

}  // namespace tolvar::platform
