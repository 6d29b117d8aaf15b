// The fuzz entry functions, one per kind of hostile input the engine reads. Each takes the raw
// bytes of one input, runs them through the engine's own parsing functions, checks that what
// comes out is consistent, and aborts (with a line on standard error saying why) when it is
// not. It returns 1 when the parser accepted the input, 0 when it refused it.
//
// The libFuzzer programs call them from LLVMFuzzerTestOneInput; the corpus replay test calls
// them on every stored input without libFuzzer, so a fixed crash stays fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvar::fuzz {

// The command line: the bytes split at NUL into the argument list (first item = program).
int FuzzCommandLine(const uint8_t* data, size_t size);
// install.json ('1' first) or manifest.json (any other first byte) after the first byte.
int FuzzMetadata(const uint8_t* data, size_t size);
// The --terminate value, applied to a fixed set of legacy installations.
int FuzzTermination(const uint8_t* data, size_t size);
// The --extra-args value and the combine-install argument it carries.
int FuzzCombineInstall(const uint8_t* data, size_t size);
// A server answer: the first byte picks the endpoint's record, the rest is the body.
int FuzzServerAnswer(const uint8_t* data, size_t size);
// What the owner hands the engine (its window handle and process name) and the owner
// channel's window messages as an owner window decodes them.
int FuzzOwnerMessages(const uint8_t* data, size_t size);

struct Target {
  std::string_view name;  // also the corpus folder fuzz/corpus/<name>
  int (*entry)(const uint8_t*, size_t);
};

inline constexpr Target kTargets[] = {
    {"command_line", FuzzCommandLine},     {"metadata", FuzzMetadata},
    {"termination", FuzzTermination},      {"combine_install", FuzzCombineInstall},
    {"server_answer", FuzzServerAnswer},   {"owner_messages", FuzzOwnerMessages},
};

// Ends the process with `what` on standard error: an input broke a promise of the parser.
[[noreturn]] void Fail(std::string_view what);

}  // namespace tolvar::fuzz
