// The raw stack of this thread's most recent throw, kept by the throw hook.
#pragma once

namespace tolvar::platform {

inline constexpr int kMaxTraceFrames = 64;

struct ThrowTrace {
  void* frames[kMaxTraceFrames] = {};
  int size = 0;
};

const ThrowTrace& LastThrowTrace();

}  // namespace tolvar::platform
