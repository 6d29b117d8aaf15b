// Relocations: files that a package asks to move out of the new series into fixed places,
// after the series has become `latest`. The bootstrapper always moves to the product-level
// "stratock" folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/model/model.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"

namespace tolvar::deployment {

// Applies the package's relocations, then the built-in one, below the `latest` folder. Single
// entries that cannot move are logged and left, links among them too; a source folder that
// cannot be listed (other than a missing one) or a destination that cannot be created ends it
// with that error.
//
// Every relocation is checked before anything moves: its source must stay inside the series
// and its destination inside the folder its placeholder names (%INSTALL_DIR%, %WORKING_DIR%;
// otherwise drive C:) and inside the machine, neither of them through a symbolic link (a link
// where the product-level "stratock" folder belongs is removed), and an entry it would move
// into the product folder itself may not bear the name of one the engine keeps there
// (`latest`, `latest.old`, `stratock`, a series `S<n>`, compared as Windows compares names).
// A relocation that fails the check ends it with an error, before any file has moved.
Status RelocateFiles(const std::vector<model::Relocation>& relocations,
                     const utils::Progression& progress, const model::Manifest& manifest,
                     const Logger& logger);

// The built-in relocation: the bootstrapper from the series' "stratock" folder to the
// product's.
std::vector<model::Relocation> getDefaultRelocations();

// A copy of the list with the placeholders applied to Src, Dest and Filter.
std::vector<model::Relocation> resolveRelocationPlaceholders(
    const std::vector<model::Relocation>& relocations, const model::Placeholders& placeholders);

// Moves the entries of `baseFolder`/`src` whose names match `filter` (every entry when it is
// empty or invalid) into the folder `dest`, created if missing; checked as above, with drive
// C: as the destination's folder.
Status applyRelocation(const std::string& baseFolder, const std::string& src,
                       const std::string& dest, const std::string& filter,
                       const utils::Progression& progress, const Logger& logger);

// Whether the whole `name` matches the file-name pattern: `*` any run of characters other
// than a path separator, `?` one such character, `[...]` a class (`!` or `^` first negates,
// `a-z` ranges, `]` first is literal), `\` quotes the next character; case-sensitive. An
// unterminated class or a trailing `\` makes the pattern invalid ("syntax error in pattern").
Result<bool> MatchFileNamePattern(std::string_view pattern, std::string_view name);

}  // namespace tolvar::deployment
