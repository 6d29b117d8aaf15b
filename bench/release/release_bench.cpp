// What signed releases cost the engine: the check of an answer's statement (signature,
// reading, match, expiry, serial) and the check of a downloaded file against its statement,
// side by side with sha256sum of the same file in the same run.
//
//   release_bench [--benchmark_filter=...]   the file is 256 MiB in the temporary folder
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/release/release.h"
#include "common/utils/checksums.h"
#include "common/utils/files.h"
#include "platform/files.h"
#include "support/random_file.h"
#include "platform/process.h"

namespace {

using namespace tolvar;

// A statement signed by tolvar-pack sign with this key (the release tests' vector).
constexpr std::string_view kKey =
    "BHlxI9pJoHHTA+M/vBQJ1TKOFJtzgwmD4ru4lr+epMdrH3DQmXPOBf4jdyApY7XTFUPThUZTI877ak1wZfxZ9xY=";
// These strings belong together with kKey. Changing the signed text or the key alone makes the
// signature check fail, and BM_CheckStatement then reports an error instead of a time.
const network::SignedReleaseStatement kStatement{
    "eyJUeXBlIjoicGFja2FnZSIsIlByb2R1Y3QiOiJ0b2x2YXIiLCJDaGFubmVsIjoicHVibGljIiwiRGlzdHJpYnV0aW9u"
    "IjoibWFzdGVyIiwiTmFtZSI6InRvbHZhci1zdWl0ZS1tYXN0ZXItcHVibGljLTEuMC4wIiwiVmVyc2lvbiI6IjEuMC4w"
    "IiwiU2l6ZSI6MjYsIlNIQTI1NiI6IjI2Nzc2YzZjY2FhNDkzZDVhNDk0OTE0MmMzNDFmM2FhY2NjYzg3Y2VjZWExM2M4"
    "OGNjZDEyNjMzMmVkN2YzZTciLCJTZXJpYWwiOjcsIkV4cGlyZXMiOiIyMDk5LTAxLTAxVDAwOjAwOjAwWiIsIlNvdXJj"
    "ZSI6bnVsbCwiVGFyZ2V0IjpudWxsfQ==",
    "8q45GCu3jmWiRO6+d9ql02N9WG6Ehsx6ifFkkKGVnVC60u2agPXI90Dw/wdUqX/xrxzWeF90DExj81mub9TW2A==",
    "5d9a6f033013781f"};

// Key parsing and the building of the expectation happen once, before the loop, so the figure
// covers CheckStatement alone. Nothing is downloaded: the URL is only part of the hand-made
// answer.
void BM_CheckStatement(benchmark::State& state) {
  release::TrustedKeys keys{{release::ParsePublicKey(kKey).value()}, true};
  network::PackageInfo answer;
  answer.File.URL = "http://server/files/packages/tolvar-suite-master-public-1.0.0.wim.zst";
  // The answer has to agree with what kStatement signs, since the check includes that match.
  // Change these fields and the statement together.
  answer.File.Checksum = "26776c6ccaa493d5a4949142c341f3aacccc87cecea13c88ccd126332ed7f3e7";
  answer.File.ChecksumAlgorithm = "sha256";
  answer.File.Size = 26;
  answer.Manifest.PackageVersion = "1.0.0";
  model::RequestContext context;
  context.Product = "tolvar";
  context.Distribution = "master";
  const release::Expectation expected = release::PackageExpectation(
      answer, "tolvar-suite-master-public-1.0.0", context, "", false);
  // Read once, so each pass judges expiry against the same instant and the clock call is not
  // measured.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto accepted = release::CheckStatement(kStatement, expected, keys, now, 7);
    if (!accepted) state.SkipWithError(accepted.error().message().c_str());
    benchmark::DoNotOptimize(accepted);
  }
}
BENCHMARK(BM_CheckStatement)->Unit(benchmark::kMicrosecond);

constexpr size_t kFileSize = 256u << 20;

// Shared by the two file benchmarks, so the engine and sha256sum read the same bytes. The first
// caller pays for writing the file, outside its timed loop.
const std::string& BenchFile() {
  static const std::string path = bench::MakeRandomFile("tolvar-release-bench.bin", kFileSize);
  return path;
}

void BM_AcceptDownloadedFile(benchmark::State& state) {
  const std::string& path = BenchFile();
  // The accepted release is filled in by hand, without CheckStatement, so no signature work enters
  // this figure.
  release::AcceptedRelease accepted;
  accepted.statement.Type = "package";
  accepted.statement.Name = "bench";
  accepted.statement.Size = kFileSize;
  // The expected digest comes from the file itself, in an untimed pass, so the check is given
  // matching values and a success is what gets timed.
  accepted.statement.SHA256 = utils::ComputeFileSHA256Checksum(NeverCancelled(), path).value();
  for (auto _ : state) {
    Status checked = release::AcceptDownloadedFile(accepted, path, Logger());
    if (!checked) state.SkipWithError(checked.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
// The same four iterations and wall-clock time as BM_Sha256sum, so the two rates compare directly.
// Four passes process 4 x 268435456 = 1073741824 bytes.
BENCHMARK(BM_AcceptDownloadedFile)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// Each pass starts a new process, so the reference includes the cost of launching sha256sum as
// well as its reading and hashing.
void BM_Sha256sum(benchmark::State& state) {
  platform::ProcessStartInfo info;
  info.executable = "/usr/bin/sha256sum";
  info.arguments = {BenchFile()};
  for (auto _ : state) {
    auto outcome = platform::RunProcess(info);
    // Covers both a program that could not be run and one that ended with a nonzero code.
    if (!outcome || outcome->exitCode != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
// The time of the child process: wall-clock.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  // The path is rebuilt from the name used in BenchFile, and the two must stay equal. Calling
  // BenchFile here would write 256 MiB just to delete it when a filter selected only
  // BM_CheckStatement. The error code keeps a failed removal from throwing.
  std::filesystem::remove(std::filesystem::temp_directory_path() / "tolvar-release-bench.bin", ignored);
  return 0;
}
