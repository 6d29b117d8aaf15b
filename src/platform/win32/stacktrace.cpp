// Stack traces on Windows: raw frames from RtlCaptureStackBackTrace, written as the module's
// name and the offset inside it (the system's symbol library cannot name the frames of this
// compiler's programs; an offset is read back with the program's map). The throw entry of the
// C++ runtime is wrapped at link time (--wrap=__cxa_throw) to keep the stack of each throw.
#include <windows.h>

#include <fmt/format.h>

#include "platform/stacktrace.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

namespace {

constexpr int kMaxTraceFrames = 64;

struct ThrowTrace {
  void* frames[kMaxTraceFrames] = {};
  int size = 0;
};

thread_local ThrowTrace lastThrow;

std::string Symbolize(void* const* frames, int size) {
  std::string text;
  for (int i = 0; i < size; ++i) {
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module) &&
        ::GetModuleFileNameW(module, name, MAX_PATH) > 0) {
      const wchar_t* base = name;
      for (const wchar_t* p = name; *p; ++p) {
        if (*p == L'\\' || *p == L'/') base = p + 1;
      }
      text += fmt::format("{}+0x{:x} [{}]\n", win32::Narrow(base),
                          reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(module),
                          frames[i]);
    } else {
      text += fmt::format("? [{}]\n", frames[i]);
    }
  }
  return text;
}

}  // namespace

std::string CaptureStackTrace() {
  void* frames[kMaxTraceFrames];
  USHORT size = ::RtlCaptureStackBackTrace(1, kMaxTraceFrames, frames, nullptr);
  return Symbolize(frames, size);
}

std::string LastThrowStackTrace() {
  if (lastThrow.size == 0) return "";
  return Symbolize(lastThrow.frames, lastThrow.size);
}

}  // namespace tolvar::platform

namespace std {
class type_info;
}

extern "C" {
[[noreturn]] void __real___cxa_throw(void* exception, std::type_info* type, void (*destructor)(void*));

[[noreturn]] void __wrap___cxa_throw(void* exception, std::type_info* type, void (*destructor)(void*)) {
  auto& trace = tolvar::platform::lastThrow;
  trace.size = ::RtlCaptureStackBackTrace(1, tolvar::platform::kMaxTraceFrames, trace.frames, nullptr);
  __real___cxa_throw(exception, type, destructor);
}
}
