// The names of an image's entries that Windows cannot hold (platform::CheckFileName), and
// names of one folder that Windows takes for the same file, found in the image tool's
// listing before the image is applied: the tool would leave such an entry out and the series
// would miss a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace tolvar::deployment {

class ImageNameCheck {
 public:
  // Whether an entry of exactly this path is in the image.
  using Lookup = std::function<Result<bool>(const std::string& path)>;

  // `separator` separates the elements of the listing's entries. When `mayBeCut`, the last
  // element of an entry may be only a prefix of the real name (the tool's output encoding
  // dropped the rest): a fault found there is taken as real only once `lookup` finds the
  // entry in the image, and at most `maxLookups` such lookups are made (the faults beyond are
  // left to the content check after the apply and counted in unconfirmed()).
  ImageNameCheck(char separator, bool mayBeCut, Lookup lookup, int maxLookups = 16);

  // One entry of the listing, in the listing's order (each folder before its content). An
  // error that names the entry and why Windows cannot hold it.
  Status Add(std::string_view entry);

  int unconfirmed() const { return unconfirmed_; }

 private:
  // The names met so far among the entries of one folder, by FileNameCaseKey.
  using Siblings = std::unordered_map<std::string, std::string>;

  Result<bool> confirmed(const std::string& path);
  std::string joined(size_t count, std::string_view last) const;

  char separator_;
  bool mayBeCut_;
  Lookup lookup_;
  int lookupsLeft_;
  int unconfirmed_ = 0;
  // The elements of the last entry, and the siblings met in each of its folders: siblings_[i]
  // holds the names met in the folder made of the first i elements.
  std::vector<std::string> path_;
  std::vector<Siblings> siblings_;
};

}  // namespace tolvar::deployment
