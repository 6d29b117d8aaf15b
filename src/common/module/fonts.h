// Fonts shipped in the package, installed machine-wide: copied into the fonts folder,
// registered under the Windows font key and made available at once. Nothing is undone at
// uninstall.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/model/model.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"

namespace tolvar::module {

// HKLM, native view: value name = registered font name, value = its file name.
inline constexpr std::string_view kWindowsFontsKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
// How long the font-change broadcast may wait for the windows.
inline constexpr unsigned kFontChangeBroadcastTimeoutMs = 2000;

// Installs every font of the configuration not yet registered (file paths may use the
// shared placeholders of the package), then tells the windows. Each font's failure or refusal
// is logged; the others are still installed, and the run goes on.
Status InstallFonts(const utils::Progression& progress, const model::InstallationConfig& config,
                    const model::Manifest& manifest, const Logger& logger);

// The same with the placeholders already computed.
Status installFonts(const utils::Progression& progress, const model::InstallationConfig& config,
                    const model::Placeholders& placeholders, const Logger& logger);

// The registered fonts: name -> the file named by its value (empty when that is no text).
using InstalledFonts = std::map<std::string, std::string>;

// Whether the font was installed now. It is skipped, and says why in the log, when its name is
// registered already, when its file in the fonts folder belongs to another registered font or
// is a different file the fonts folder holds already, and when the package's file is no font:
// nothing of another font is ever replaced, and nothing but a font reaches the fonts folder.
Result<bool> installFont(const std::string& name, const std::string& filePath,
                         const InstalledFonts& installedFonts,
                         const model::Placeholders& placeholders, const Logger& logger);

// The values of the Windows font key.
Result<InstalledFonts> getCurrentFonts();

// Makes the font file (a name in the fonts folder) available to the running session.
Status addFontResource(const std::string& fileName);

}  // namespace tolvar::module
