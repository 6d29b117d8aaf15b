// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace tolvar::utils {

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("tolvar-files-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root_);
  }
  ~TempFolder() {
    std::error_code ignored;
    // The host removes flagged files: the flags are the platform's, not the host's.
    std::filesystem::remove_all(root_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string Root() const { return root_.string(); }
  std::string Path(std::string_view name) const { return (root_ / name).string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace tolvar::utils
