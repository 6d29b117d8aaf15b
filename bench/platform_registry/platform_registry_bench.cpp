// Registry value writes and reads on a fresh machine in the temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace {

using namespace tolvar::platform;

// One machine for the whole run, removed at exit.
class BenchMachine {
 public:
  BenchMachine() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and pattern then holds
    // the real path.
    std::string pattern = JoinPath(std::filesystem::temp_directory_path().string(), "tolvar-bench-XXXXXX");
    root_ = mkdtemp(pattern.data()) ? pattern : "";
    if (root_.empty() || !InitMachine(root_, MachineSetup{})) std::abort();
    // The variable is set first and the caches dropped after it, so nothing remembered from an
    // earlier root outlives the switch.
    setenv("TOLVAR_MACHINE_ROOT", root_.c_str(), 1);
    ResetMachineCaches();
  }
  ~BenchMachine() {
    ResetMachineCaches();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
};

// Created on the first call and destroyed at normal exit. The benchmarks share it, so values
// written by one are still there for the next.
BenchMachine& Machine() {
  static BenchMachine machine;
  return machine;
}

// Calls Machine first, because the key must be created under the temporary root and not under
// whichever root was set before.
HKEY BenchKey() {
  Machine();
  auto key = RegCreateKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\Bench",
                             RegAccess::AllAccess, RegView::Native);
  if (!key) std::abort();
  return *key;
}

void BM_RegSetValueDword(benchmark::State& state) {
  HKEY key = BenchKey();
  uint32_t n = 0;
  for (auto _ : state) {
    if (!RegSetValueExW(key, "Counter", RegValue::Dword(++n))) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_RegSetValueDword);

void BM_RegSetValueString(benchmark::State& state) {
  HKEY key = BenchKey();
  const std::string text(256, 'x');
  // Numbers the value names modulo 100: the first hundred writes create Text0 to Text99, and the
  // next one overwrites Text0.
  int n = 0;
  for (auto _ : state) {
    // A new value each time, then overwrites once the names repeat.
    if (!RegSetValueExW(key, "Text" + std::to_string(n++ % 100), RegValue::Sz(text))) {
      state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_RegSetValueString);

void BM_RegQueryValue(benchmark::State& state) {
  HKEY key = BenchKey();
  if (!RegSetValueExW(key, "InstallDir", RegValue::Sz("C:\\Program Files\\Tolvar"))) std::abort();
  for (auto _ : state) {
    // Asks for the name in lower case although it was stored as InstallDir, so the timed lookup
    // includes matching without regard to case.
    auto value = RegQueryValueExW(key, "installdir");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RegQueryValue);

// Machine is called only for its effect of setting up the root before the loop. The path is four
// keys deep, so each open has to resolve all four levels.
void BM_RegOpenKeyDeep(benchmark::State& state) {
  Machine();
  for (auto _ : state) {
    auto key = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE,
                             "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", RegAccess::Read,
                             RegView::Native);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_RegOpenKeyDeep);

}  // namespace

// The generated main knows nothing of the temporary machine; its removal rests on the static
// object's destructor at exit.
BENCHMARK_MAIN();
