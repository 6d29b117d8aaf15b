// The built-in table of the suite's programs, which gives running executables a name the
// user recognises (the programs to close before an installation can go on).
#pragma once

#include <string>
#include <vector>

#include "common/model/model.h"

namespace tolvar::module {

struct KnownSoftware {
  std::string ID;             // module or program identifier, e.g. "tv.ledger"
  std::string Name;           // executable file name, compared byte for byte
  model::Word DisplayName;    // "fr-ch", "de-ch" and "en-us"
};

// Builds the table on the first call; later calls do nothing.
void tryInitializeKnownSoftwares();
// The table (built if needed), in its fixed order; never changes afterwards.
const std::vector<KnownSoftware>& KnownSoftwares();

}  // namespace tolvar::module
