#include "common/deployment/image_names.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/unicode.h"

namespace tolvar::deployment {

ImageNameCheck::ImageNameCheck(char separator, bool mayBeCut, Lookup lookup, int maxLookups)
    : separator_(separator), mayBeCut_(mayBeCut), lookup_(std::move(lookup)),
      lookupsLeft_(maxLookups) {}

std::string ImageNameCheck::joined(size_t count, std::string_view last) const {
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    path += separator_;
    path += path_[i];
  }
  path += separator_;
  path += last;
  return path;
}

Result<bool> ImageNameCheck::confirmed(const std::string& path) {
  if (!mayBeCut_) return true;
  if (lookupsLeft_ <= 0) {
    ++unconfirmed_;
    return false;
  }
  --lookupsLeft_;
  return lookup_(path);
}

Status ImageNameCheck::Add(std::string_view entry) {
  std::vector<std::string> elements;
  for (size_t start = 0; start < entry.size();) {
    size_t end = entry.find(separator_, start);
    if (end == std::string_view::npos) end = entry.size();
    elements.emplace_back(entry.substr(start, end - start));
    start = end + 1;
  }
  // The listing's root, or a line cut right after a separator: nothing to check.
  if (!elements.empty() && elements.front().empty()) elements.erase(elements.begin());
  if (elements.empty() || entry.ends_with(separator_) ||
      std::any_of(elements.begin(), elements.end(), [](const std::string& e) { return e.empty(); })) {
    return Ok();
  }
  const size_t depth = elements.size() - 1;

  // The folders whose siblings are known stay while the entry lies in them (the listing
  // gives a folder's content right after it); the others are forgotten.
  size_t common = 0;
  while (common < depth && common < path_.size() && path_[common] == elements[common]) ++common;
  siblings_.resize(std::min(siblings_.size(), common + 1));
  while (siblings_.size() < depth + 1) siblings_.emplace_back();
  path_ = elements;

  // The folders of the entry are whole names even where a line may be cut; the last element
  // may not be.
  const std::string path = joined(depth, elements.back());
  for (size_t i = 0; i < depth; ++i) {
    if (Status name = platform::CheckFileName(elements[i]); !name) {
      return Errorf("the package holds {}, which Windows cannot hold: {}", joined(i, elements[i]),
                    name.error());
    }
  }
  if (Status name = platform::CheckFileName(elements.back()); !name) {
    ASSIGN_OR_RETURN(bool real, confirmed(path));
    if (real) return Errorf("the package holds {}, which Windows cannot hold: {}", path, name.error());
  }
  Siblings& siblings = siblings_[depth];
  const auto [met, added] = siblings.emplace(platform::FileNameCaseKey(elements.back()), elements.back());
  if (!added) {
    const std::string other = joined(depth, met->second);
    if (other == path) {
      // One name listed twice: a cut line met a real one, unless no line is ever cut.
      if (!mayBeCut_) return Errorf("the package holds {} twice", path);
      return Ok();
    }
    // On a listing that may cut lines, only names found in the image count.
    ASSIGN_OR_RETURN(bool pathReal, confirmed(path));
    if (!pathReal) return Ok();
    ASSIGN_OR_RETURN(bool otherReal, confirmed(other));
    if (otherReal) {
      return Errorf("the package holds {} and {}, which Windows cannot hold side by side: their "
                    "names differ only in letter case, and Windows takes them for one file",
                    other, path);
    }
    // The earlier line was cut: the real name takes its place.
    met->second = elements.back();
  }
  return Ok();
}

}  // namespace tolvar::deployment
