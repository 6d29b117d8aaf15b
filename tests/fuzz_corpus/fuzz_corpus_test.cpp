// Every stored fuzz input (the seeds and the inputs that once crashed the engine) goes through
// its target's entry function, as the fuzzer ran it. An entry function aborts on a broken
// promise of the parser, and the sanitizer flavour turns a memory fault into a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/targets.h"

namespace tolvar::fuzz {

void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsContentHash(std::string_view name) {
  return name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Every corpus folder belongs to a target and every target has its corpus.
TEST(FuzzCorpus, FoldersMatchTargets) {
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(TOLVAR_FUZZ_CORPUS)) {
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  }
  std::set<std::string> targets;
  for (const Target& target : kTargets) targets.insert(std::string(target.name));
  EXPECT_EQ(folders, targets);
}

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, EveryInputRunsAndSeedsAreAccepted) {
  const Target& target = GetParam();
  const fs::path folder = fs::path(TOLVAR_FUZZ_CORPUS) / target.name;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << folder;

  size_t accepted = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::vector<uint8_t> bytes = ReadBytes(file);
    const int result = target.entry(bytes.data(), bytes.size());
    ASSERT_TRUE(result == 0 || result == 1);
    accepted += static_cast<size_t>(result);
    // Named seeds are inputs the engine meets in use: each must be accepted, or the corpus
    // no longer starts the fuzzer where the parser does its work. Inputs kept for their error
    // path ("refused-..."), stored findings ("crash-...") and units merged in by the fuzzer
    // (named by their content hash) may be refused.
    const std::string name = file.filename().string();
    if (!name.starts_with("crash-") && !name.starts_with("refused-") && !IsContentHash(name)) {
      EXPECT_EQ(result, 1) << "seed refused by the parser";
    }
  }
  EXPECT_GT(accepted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolvar::fuzz
