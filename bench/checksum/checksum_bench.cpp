// Digest speed of ComputeFileChecksum on a file in the temporary folder.
//
//   checksum_bench                      Google Benchmark runs on a 64 MiB file
//   checksum_bench --file PATH [ALGO]   one timed run on PATH (md5 or sha256, default both)
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/utils/checksums.h"
#include "common/utils/files.h"
#include "platform/files.h"
#include "support/random_file.h"

namespace {

using namespace tolvar;

constexpr size_t kBenchFileSize = 64 << 20;

// The file is written on the first call and the same path comes back afterwards, so both digests
// read identical bytes. A --file run never calls this and so writes no 64 MiB file.
const std::string& BenchFile() {
  static const std::string path = bench::MakeRandomFile("tolvar-checksum-bench.bin", kBenchFileSize);
  return path;
}

void BM_Checksum(benchmark::State& state, const char* algorithm) {
  // Fetched before the loop, so the time to generate the file stays out of the measurement.
  const std::string& path = BenchFile();
  CancellationToken token;
  for (auto _ : state) {
    auto digest = utils::ComputeFileChecksum(token, path, algorithm);
    // A failed digest marks the run as an error and ends the loop after this pass, so no speed is
    // reported for it.
    if (!digest) state.SkipWithError(digest.error().message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBenchFileSize);
}
BENCHMARK_CAPTURE(BM_Checksum, md5, "md5")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Checksum, sha256, "sha256")->Unit(benchmark::kMillisecond);

int TimedRun(const std::string& path, const std::vector<std::string>& algorithms) {
  const int64_t size = utils::GetFileSize(path).value_or(0);
  for (const std::string& algorithm : algorithms) {
    const auto start = std::chrono::steady_clock::now();
    auto digest = utils::ComputeFileChecksum(CancellationToken(), path, algorithm);
    // The clock stops before the result is examined or printed, so only the digest is timed.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!digest) {
      fmt::print(stderr, "{}\n", digest.error().message());
      return 1;
    }
    // MB here means 10^6 bytes: 67108864 bytes in 0.10 s print as 671 MB/s.
    fmt::print("{}  {}  {:.2f} s  {:.0f} MB/s\n", *digest, algorithm, seconds,
               static_cast<double>(size) / seconds / 1e6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments. With --file but no path, argc is 2 and
  // the normal benchmarks run.
  if (argc >= 3 && std::strcmp(argv[1], "--file") == 0) {
    std::vector<std::string> algorithms = {"md5", "sha256"};
    if (argc >= 4) algorithms = {argv[3]};
    return TimedRun(argv[2], algorithms);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)utils::RemoveFile(BenchFile());
  return 0;
}
