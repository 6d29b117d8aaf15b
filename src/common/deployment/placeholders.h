// The placeholders every package may use in its relocations, scripts and registry entries,
// so that a package need not know where the suite is installed.
#pragma once

#include <string_view>

#include "common/model/model.h"

namespace tolvar::deployment {

// The bootstrapper's file name, moved to the product-level "stratock" folder after each
// deployment.
inline constexpr std::string_view kBootstrapperName = "tolvar-boot.exe";
// The suite's key under the Windows list of installed programs (below HKLM).
inline constexpr std::string_view kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvar Stratock";

// A fresh map of exactly these eight: INSTALL_DIR, STRATOCK_DIR, WORKING_DIR, STRATOCK_KEY,
// UNINSTALL_KEY, GLOBAL_VERSION (the manifest's package version), ESTIMATED_SIZE (the size
// on disk in KiB, rounded down) and BOOTSTRAPPER_NAME.
model::Placeholders GetSharedPlaceholders(const model::Manifest& manifest);

}  // namespace tolvar::deployment
