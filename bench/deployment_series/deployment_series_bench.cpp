// Time of RemoveOldestSeries on an old series of many small files, at two sizes, to show
// that it grows linearly with the number of files (the running-process test is made once per
// series, not once per file).
//
//   deployment_series_bench     runs on a fresh machine in a temporary folder
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/deployment/series.h"
#include "support/temp_machine.h"

namespace {

using namespace tolvar;
namespace fs = std::filesystem;

// A series of `files` files of 200 bytes, 100 to a folder, as a package lays out modules.
void MakeSerie(const std::string& folder, int64_t files) {
  const std::string content(200, 'x');
  fs::create_directories(folder + "/stratock");
  std::ofstream(folder + "/stratock/tolvar-update.exe") << "updater";
  for (int64_t i = 0; i < files; ++i) {
    const std::string sub = fmt::format("{}/m{:04}", folder, i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    std::ofstream(fmt::format("{}/f{:03}.dll", sub, i % 100), std::ios::binary) << content;
  }
}

void BM_RemoveOldestSeries(benchmark::State& state) {
  const int64_t files = state.range(0);
  testing::TempMachine machine;
  const std::string product = machine.path("Program Files/Tolvar");
  deployment::SetCustomInstallationFolder(product);
  const Logger logger = Logger::FileLogger(machine.path("bench.log"));
  for (auto _ : state) {
    state.PauseTiming();
    MakeSerie(product + "/S1", files);
    MakeSerie(product + "/S2", 0);
    MakeSerie(product + "/S3", 0);
    state.ResumeTiming();
    Status removed = deployment::RemoveOldestSeries({}, logger);
    if (!removed) state.SkipWithError(removed.error().message().c_str());
    state.PauseTiming();
    if (fs::exists(product + "/S1")) state.SkipWithError("S1 was not removed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * files);
  deployment::SetCustomInstallationFolder("");
}
BENCHMARK(BM_RemoveOldestSeries)
    ->Arg(25000)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
