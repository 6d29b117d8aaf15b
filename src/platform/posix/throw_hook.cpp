// Every throw of the process passes here first: the raw frames are kept for the thread
// (symbolized only when a guard asks), then the runtime's own throw takes over. This file
// must not see the runtime's declaration of the throw entry, which it replaces.
#include <dlfcn.h>
#include <execinfo.h>

#include "platform/posix/throw_trace.h"

namespace std {
class type_info;
}

namespace tolvar::platform {

namespace {
thread_local ThrowTrace lastThrow;
}

const ThrowTrace& LastThrowTrace() { return lastThrow; }

}  // namespace tolvar::platform

extern "C" {
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* exception, std::type_info* type, void (*destructor)(void*)) {
  auto& trace = tolvar::platform::lastThrow;
  trace.size = backtrace(trace.frames, tolvar::platform::kMaxTraceFrames);
  static CxaThrow realThrow = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  realThrow(exception, type, destructor);
  __builtin_unreachable();
}
}
