/*
 * Accepts a custom script by the end of its path alone, without opening or checking the file.
 */
#include "installer/scripts/scripts.h"

namespace tolvar::scripts {

Status CheckIsSupported(std::string_view path) {
  if (path.ends_with("install.json") || path.ends_with("manifest.json")) return Ok();
  return Errorf("supported custom scripts are: install.json, manifest.json, but script is {}",
                path);
}

}  // namespace tolvar::scripts
