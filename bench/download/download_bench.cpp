// One timed download through the engine's DownloadFile, for bench/download/run.
//
//   download_bench --info URL --dest DIR
//
// Fetches the file request info document at URL (following redirecting documents), downloads
// the file it describes into DIR (digest check, unscrambling of a scrambled file), and prints
// one line: "seconds=<elapsed> peak_rss_kb=<peak resident memory of this process>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "common/network/api.h"
#include "common/network/download.h"

namespace {

// The peak resident set of this process ("VmHWM" of the process status), in kB.
long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvar;
  std::string infoUrl, dest;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--info") infoUrl = argv[i + 1];
    else if (arg == "--dest") dest = argv[i + 1];
  }
  if (infoUrl.empty() || dest.empty()) {
    std::cerr << "usage: download_bench --info URL --dest DIR\n";
    return 2;
  }
  Logger logger;  // echo only
  CancellationToken token;
  auto info = network::getRawFileRequestInfoWithRedirections(token, infoUrl, {}, logger);
  if (!info) {
    std::cerr << "download_bench: " << info.error().message() << "\n";
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  network::DownloadOutcome outcome = network::DownloadFile(token, dest, {}, logger, info->info);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!outcome.error) {
    std::cerr << "download_bench: " << outcome.error.error().message() << "\n";
    return 1;
  }
  std::cout << fmt::format("seconds={:.3f} peak_rss_kb={}", seconds, PeakRssKb()) << std::endl;
  return 0;
}
