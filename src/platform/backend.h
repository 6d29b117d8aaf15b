// What each backend of the platform layer provides to the code the backends share.
#pragma once

namespace tolvar::platform::backend {

// Ends the current process at once, as a forced end would (no clean-up, no exit handlers).
[[noreturn]] void KillCurrentProcess();

}  // namespace tolvar::platform::backend
