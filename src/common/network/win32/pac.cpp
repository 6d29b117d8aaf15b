// PAC scripts on Windows: not built yet.
#include "common/network/network_internal.h"

namespace tolvar::network::internal {

Status CheckPacScript(const std::string&) { return Errorf("no PAC interpreter yet"); }

Result<std::string> FindProxyForURL(const std::string&, const std::string&, const std::string&) {
  return Errorf("no PAC interpreter yet");
}

}  // namespace tolvar::network::internal
