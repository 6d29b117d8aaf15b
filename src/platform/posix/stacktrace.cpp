/*
 * Turns raw return addresses into readable text, one line per frame, for the current call stack or
 * for the thread's most recent throw. Both entry points hand their frames to one helper, which
 * resolves all of them in one call and demangles each line. Symbol work for a throw happens only
 * here, when the text is asked for.
 */
#include "platform/stacktrace.h"
#include "platform/posix/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace tolvar::platform {

namespace {


// "module(mangled+0x1f) [0x...]" becomes "module(demangled+0x1f) [0x...]".
std::string Demangled(const char* symbol) {
  std::string line(symbol);
  size_t open = line.find('(');
  size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "app(+0x1f)", has plus at open + 1 and is returned
  // unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return line;
  return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

std::string Symbolize(void* const* frames, int size, int skip) {
  // The strings live in the same block as the pointer array, so one free releases everything.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, size), &std::free);
  std::string text;
  for (int i = skip; i < size; ++i) {
    text += symbols ? Demangled(symbols.get()[i]) : "?";
    text += '\n';
  }
  return text;
}

}  // namespace

std::string CaptureStackTrace() {
  std::array<void*, kMaxTraceFrames> frames{};
  int size = backtrace(frames.data(), kMaxTraceFrames);
  return Symbolize(frames.data(), size, 1);
}

std::string LastThrowStackTrace() {
  const ThrowTrace& trace = LastThrowTrace();
  if (trace.size == 0) return "";
  return Symbolize(trace.frames, trace.size, 1);
}

}  // namespace tolvar::platform

