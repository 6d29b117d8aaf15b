// Folder listings in name order, on both backends: built on their one-by-one listing.
#include <algorithm>

#include "platform/files.h"

namespace tolvar::platform {

Result<std::vector<DirEntry>> ReadDirectory(const std::string& path) {
  std::vector<DirEntry> entries;
  RETURN_IF_ERROR(ForEachDirectoryEntry(path, [&](const DirEntry& entry) -> Status {
    entries.push_back(entry);
    return Ok();
  }));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace tolvar::platform
