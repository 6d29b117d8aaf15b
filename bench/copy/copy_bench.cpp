// Speed of CopyFile, which streams through one fixed buffer.
//
//   copy_bench                       Google Benchmark runs on a 64 MiB file
//   copy_bench --copy SOURCE TARGET  one timed copy (run under /usr/bin/time -v for the peak RSS)
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/utils/files.h"
#include "platform/files.h"

namespace {

using namespace tolvar;

// Times utils::CopyFile, either repeatedly under Google Benchmark or once on files named by the
// caller. BM_CopyFile creates its own source, copies it to the same target in each pass and
// removes both afterwards. TimedCopy works on the caller's paths and leaves both files on disk.
// main chooses TimedCopy only for exactly --copy and two paths.
constexpr size_t kBenchFileSize = 64 << 20;

std::string TempPath(const char* name) {
  return platform::JoinPath(std::filesystem::temp_directory_path().string(), name);
}

void BM_CopyFile(benchmark::State& state) {
  const std::string source = TempPath("tolvar-copy-bench-source.bin");
  const std::string target = TempPath("tolvar-copy-bench-target.bin");
  std::vector<uint8_t> data(kBenchFileSize, 0x5A);
  // Written before the loop so that creating the source is not timed. Without a source there is
  // nothing to measure, hence the abort.
  if (!utils::Write(source, data)) std::abort();
  for (auto _ : state) {
    // The target is not removed between passes, so after a successful first pass the later ones
    // find it already there.
    Status copied = utils::CopyFile(source, target);
    if (!copied) state.SkipWithError(copied.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBenchFileSize);
  (void)utils::RemoveFile(source);
  (void)utils::RemoveFile(target);
}
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond);

int TimedCopy(const std::string& source, const std::string& target) {
  // Used only for the report; a size that cannot be read counts as 0, and the copy itself still
  // decides the exit code.
  const int64_t size = utils::GetFileSize(source).value_or(0);
  const auto start = std::chrono::steady_clock::now();
  Status copied = utils::CopyFile(source, target);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!copied) {
    fmt::print(stderr, "{}\n", copied.error().message());
    return 1;
  }
  // With 1,000,000,000 bytes in 4 s this prints 250 MB/s, since a megabyte here is 1e6 bytes.
  fmt::print("copied {} bytes in {:.2f} s ({:.0f} MB/s)\n", size, seconds,
             static_cast<double>(size) / seconds / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--copy") == 0) return TimedCopy(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
