/*
 * Joins a path named by a package onto a base folder, first as text and then against the links on
 * disk, returning the first failure.
 */
#include "common/deployment/package_path.h"

#include "common/deployment/paths.h"
#include "common/model/model.h"
#include "common/utils/files.h"

namespace tolvar::deployment {

Result<std::string> PackagePathIn(const std::string& base, std::string_view path) {
  ASSIGN_OR_RETURN(std::string joined, model::PackagePath(base, path));
  RETURN_IF_ERROR(utils::CheckNoLinkBelow(base, joined));
  return joined;
}

Result<std::string> LatestPackagePath(std::string_view path) {
  return PackagePathIn(LatestFolder(), path);
}

}  // namespace tolvar::deployment
