// A folder outside any machine holding a few files (one in a sub-folder), for tests that
// point links or paths of a package at it: whatever the engine does, it must stay as it was.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

namespace tolvar::testing {

class MarkerFolder {
 public:
  MarkerFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-out-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::create_directories(path_ + "/sub");
    for (const char* name : {"a.txt", "N.wim.zst", "N.wim", "source/keep.txt", "sub/b.txt"}) {
      std::filesystem::create_directories(std::filesystem::path(path_ + "/" + name).parent_path());
      std::ofstream(path_ + "/" + name, std::ios::binary) << "marker " << name;
    }
    original_ = Content();
  }
  ~MarkerFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  MarkerFolder(const MarkerFolder&) = delete;
  MarkerFolder& operator=(const MarkerFolder&) = delete;

  const std::string& path() const { return path_; }
  // Every file below the folder with its content.
  std::map<std::string, std::string> Content() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files[std::filesystem::relative(entry.path(), path_).string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }
  bool Unchanged() const { return Content() == original_; }

 private:
  std::string path_;
  std::map<std::string, std::string> original_;
};

}  // namespace tolvar::testing
