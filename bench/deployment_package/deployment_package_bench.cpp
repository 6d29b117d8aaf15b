// Deploying a package, side by side with the same work done by hand with the host's tools.
//
//   deployment_package_bench decompress WORKDIR [SIZE_MB]   (default 1024)
//     builds a package of about SIZE_MB of content (a few large files, many small ones) with
//     tolvar-pack, then times, in one run: zstd -d + wimlib-imagex apply + wimlib-imagex dir
//     (the reference), Decompress into a series in a child process (with that process's peak
//     memory; the fixed one-second pause reported apart), and the reference again.
//   deployment_package_bench check WORKDIR [FILES]          (default 100000)
//     on packages of FILES/2 and FILES small files: Decompress in a child process (its time
//     and peak memory), then CheckDestinationContent alone (its time).
//
// WORKDIR is created and removed again. tolvar-pack and the updater stand-in are taken from
// the build folder beside this program.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/deployment/package.h"
#include "common/deployment/paths.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Seconds = std::chrono::duration<double>;

fs::path BuildDir() {
  auto self = platform::GetModuleFileNameW();
  return fs::path(self ? *self : "").parent_path().parent_path().parent_path();
}

double Time(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

void Run(const std::string& program, const std::vector<std::string>& arguments) {
  platform::ProcessStartInfo info;
  info.executable = program;
  info.arguments = arguments;
  auto outcome = platform::RunProcess(info);
  if (!outcome || outcome->exitCode != 0) {
    fmt::print(stderr, "{} {} failed: {}{}\n", program, arguments.empty() ? "" : arguments[0],
               outcome ? outcome->standardError : outcome.error().message(), "");
    std::exit(1);
  }
}

// Fills a file with `size` bytes that compress about like program files (half random, half
// repeated text).
void FillFile(const fs::path& path, uint64_t size, uint64_t& seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(64 << 10);
  uint64_t written = 0;
  while (written < size) {
    for (size_t i = 0; i < block.size(); i += 8) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      uint64_t value = (i / 4096) % 2 == 0 ? seed : 0x2065756c61762061ULL;  // "a value "
      std::memcpy(block.data() + i, &value, 8);
    }
    const uint64_t n = std::min<uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

void MakeSeriesLayout(const fs::path& source) {
  fs::create_directories(source / "stratock/meta");
  std::ofstream(source / "stratock/meta/install.json") << R"({"Modules": []})";
  std::ofstream(source / "stratock/meta/manifest.json") << R"({"PackageFormatVersion": "1.0.0"})";
  fs::copy_file(BuildDir() / "tools/tolvar-update/tolvar-update.exe", source / "stratock/tolvar-update.exe");
}

fs::path Pack(const fs::path& source, const fs::path& package) {
  Run((BuildDir() / "tools/tolvar-pack/tolvar-pack").string(),
      {"package", "--source", source.string(), "--version", "1.0.0", "--output", package.string()});
  return package;
}

// A fresh machine inside the work folder whose product folder holds the host's image tool.
void UseMachine(const fs::path& work) {
  const std::string root = (work / "machine").string();
  setenv("TOLVAR_MACHINE_ROOT", root.c_str(), 1);
  platform::ResetMachineCaches();
  if (!platform::IsMachine(root) && !platform::InitMachine(root, {})) std::exit(1);
  deployment::SetCustomInstallationFolder(root + "/Program Files/Tolvar");
  fs::create_directories(deployment::ToolsFolder());
  fs::copy_file("/usr/bin/wimlib-imagex", deployment::ToolsFolder() + "/wimlib-imagex.exe",
                fs::copy_options::overwrite_existing);
}

uint64_t PeakResidentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The child: one Decompress, its time and its peak memory on standard output.
int Deploy(const fs::path& work, const fs::path& package) {
  UseMachine(work);
  const double seconds = Time([&] {
    Status status = deployment::Decompress(package.string(), deployment::SerieFolder("S1"), false,
                                           true, {}, Logger());
    if (!status) {
      fmt::print(stderr, "Decompress: {}\n", status.error().message());
      std::exit(1);
    }
  });
  fmt::print("{:.3f} {}\n", seconds, PeakResidentKB());
  return 0;
}

// Decompress of `package` (inside the machine's product folder) in a child process: its time
// and the child's peak memory in KB.
std::pair<double, unsigned long long> DeployInChild(const fs::path& work, const fs::path& package) {
  platform::ProcessStartInfo child;
  child.executable = platform::GetModuleFileNameW().value_or("");
  child.arguments = {"--deploy", work.string(), package.string()};
  auto outcome = platform::RunProcess(child);
  if (!outcome || outcome->exitCode != 0) {
    fmt::print(stderr, "deploy failed: {}\n", outcome ? outcome->standardError : outcome.error().message());
    std::exit(1);
  }
  double seconds = 0;
  unsigned long long peakKB = 0;
  // The engine's log is echoed on standard output too: the figures are the last line.
  std::string figures = outcome->standardOutput;
  while (!figures.empty() && figures.back() == '\n') figures.pop_back();
  figures = figures.substr(figures.rfind('\n') == std::string::npos ? 0 : figures.rfind('\n') + 1);
  std::sscanf(figures.c_str(), "%lf %llu", &seconds, &peakKB);
  return {seconds, peakKB};
}

int DecompressBench(const fs::path& work, uint64_t sizeMB) {
  fs::remove_all(work);
  const fs::path source = work / "source";
  MakeSeriesLayout(source);
  uint64_t seed = 88172645463325252ULL;
  const uint64_t total = sizeMB << 20;
  const uint64_t large = total * 45 / 100 / 3;  // three large files
  for (int i = 0; i < 3; ++i) FillFile(source / fmt::format("data/large-{}.bin", i), large, seed);
  uint64_t left = total - 3 * large;
  for (int i = 0; left > 0; ++i) {
    const uint64_t size = std::min<uint64_t>(left, 4096 + (seed % (56 << 10)));
    FillFile(source / fmt::format("modules/m{:02}/f{:05}.dll", i % 50, i), size, seed);
    left -= size;
  }
  const double packing = Time([&] { Pack(source, work / "suite.wim.zst"); });
  fs::remove_all(source);
  const uint64_t packageSize = fs::file_size(work / "suite.wim.zst");

  auto reference = [&] {
    fs::remove_all(work / "ref");
    fs::create_directories(work / "ref");
    return Time([&] {
      Run("zstd", {"-q", "-d", "-f", (work / "suite.wim.zst").string(), "-o", (work / "ref/suite.wim").string()});
      Run("wimlib-imagex", {"apply", (work / "ref/suite.wim").string(), (work / "ref/S1").string(),
                            "--no-acls", "--unix-data"});
      Run("wimlib-imagex", {"dir", (work / "ref/suite.wim").string()});
    });
  };
  const double reference1 = reference();
  fs::remove_all(work / "ref");

  fs::create_directories(work / "machine/Program Files/Tolvar/stratock/source/downloaded");
  const fs::path package = work / "machine/Program Files/Tolvar/stratock/source/downloaded/suite.wim.zst";
  fs::copy_file(work / "suite.wim.zst", package);
  const auto [engine, peakKB] = DeployInChild(work, package);
  fs::remove_all(work / "machine");
  const double reference2 = reference();

  const double best = std::min(reference1, reference2);
  fmt::print("package: {} MB of content, {} MB compressed (packed in {:.1f} s)\n", sizeMB,
             packageSize >> 20, packing);
  fmt::print("reference (zstd -d + apply + dir): {:.2f} s, {:.2f} s\n", reference1, reference2);
  fmt::print("Decompress: {:.2f} s, of which the fixed pause 1.00 s: {:.2f} s without it "
             "({:.2f} x the faster reference)\n",
             engine, engine - 1.0, (engine - 1.0) / best);
  fmt::print("peak memory of the engine process: {:.1f} MB\n", static_cast<double>(peakKB) / 1024);
  fs::remove_all(work);
  return 0;
}

int CheckBench(const fs::path& work, int files) {
  fs::remove_all(work);
  UseMachine(work);
  for (int count : {files / 2, files}) {
    const fs::path source = work / fmt::format("source-{}", count);
    MakeSeriesLayout(source);
    for (int i = 0; i < count; ++i) {
      const fs::path file = source / fmt::format("d{:03}/f{:05}.txt", i / 1000, i);
      if (i % 1000 == 0) fs::create_directories(file.parent_path());
      std::ofstream(file) << "entry " << i << "\n";
    }
    const fs::path package = Pack(source, work / fmt::format("small-{}.wim.zst", count));
    fs::remove_all(source);

    // The whole deployment (decompression, apply, check, move) in a child process, for the
    // engine's peak memory at this number of files.
    fs::create_directories(deployment::DownloadedSourceFolder());
    const fs::path deployed = fs::path(deployment::DownloadedSourceFolder()) / package.filename();
    fs::copy_file(package, deployed, fs::copy_options::overwrite_existing);
    const auto [deploySeconds, peakKB] = DeployInChild(work, deployed);
    fs::remove_all(deployment::SerieFolder("S1"));
    fs::remove_all(deployment::DownloadedSourceFolder());
    fmt::print("Decompress, {} files: {:.2f} s, peak memory of the engine process {:.1f} MB\n",
               count, deploySeconds, static_cast<double>(peakKB) / 1024);

    auto opened = deployment::OpenPackage(package.string(), Logger());
    const std::string destination = (work / fmt::format("dest-{}", count)).string();
    if (!opened || !opened->Extract(destination, true, {}, Logger())) return 1;
    Status checked;
    const double seconds =
        Time([&] { checked = opened->CheckDestinationContent(destination, true, {}, Logger()); });
    if (!checked) {
      fmt::print(stderr, "check: {}\n", checked.error().message());
      return 1;
    }
    fmt::print("CheckDestinationContent, {} files: {:.2f} s ({:.1f} us a file)\n", count, seconds,
               seconds * 1e6 / count);
    fs::remove_all(destination);
  }
  fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--deploy") return Deploy(args[1], args[2]);
  if (args.size() >= 2 && args[0] == "decompress") {
    return DecompressBench(fs::absolute(args[1]), args.size() > 2 ? std::stoull(args[2]) : 1024);
  }
  if (args.size() >= 2 && args[0] == "check") {
    return CheckBench(fs::absolute(args[1]), args.size() > 2 ? std::stoi(args[2]) : 100000);
  }
  fmt::print(stderr, "usage: deployment_package_bench decompress WORKDIR [SIZE_MB] | check WORKDIR [FILES]\n");
  return 1;
}
