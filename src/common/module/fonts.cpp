#include "common/module/fonts.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf16.h"
#include "common/environment/environment.h"
#include "common/deployment/package_path.h"
#include "common/deployment/paths.h"
#include "common/deployment/placeholders.h"
#include "common/utils/cancellation.h"
#include "common/utils/checksums.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "common/utils/processes.h"
#include "common/utils/registry.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/win_types.h"

namespace tolvar::module {

namespace {
constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";
}  // namespace

Result<InstalledFonts> getCurrentFonts() {
  ASSIGN_OR_RETURN(auto names,
                   utils::GetRegistryValueNames(kLocalMachine, kWindowsFontsKey, false));
  InstalledFonts fonts;
  for (const auto& name : names) {
    auto file = utils::GetRegistryStringValue(kLocalMachine, kWindowsFontsKey, name, false);
    fonts[name] = file && *file ? **file : std::string();
  }
  return fonts;
}

Status addFontResource(const std::string& fileName) {
  // A name that has no UTF-16 form cannot reach the wide-character call.
  size_t i = 0;
  // Each round decodes one code point and advances by its byte length; a length of 0 means the
  // bytes do not decode and ends the call before Windows is asked.
  while (i < fileName.size()) {
    uint32_t codePoint = 0;
    size_t length = DecodeUtf8(fileName, i, codePoint);
    if (length == 0) return Errorf("cannot convert font file name {} to UTF-16", fileName);
    i += length;
  }
  // The result is the number of fonts added, so 0 is the failure case.
  if (platform::AddFontResourceW(fileName) == 0) {
    return Error("the function AddFontResource added no fonts");
  }
  return Ok();
}

namespace {

// File names as Windows compares them: without regard to ASCII case.
bool sameFileName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The last element of a registered font's value, which may be a full path.
std::string_view registeredFileName(std::string_view value) {
  const size_t slash = value.find_last_of("\\/");
  return slash == std::string_view::npos ? value : value.substr(slash + 1);
}

// What the fonts folder holds where the font's file would go.
struct FontsFolderPlace {
  std::optional<std::string> refusal;  // why the file may not go there
  bool holdsTheSameFile = false;       // the package's file is there already
};

Result<FontsFolderPlace> inspectFontsFolder(const std::string& name, const std::string& source,
                                            const std::string& destination,
                                            const InstalledFonts& installedFonts) {
  const std::string fileName = platform::BaseName(destination);
  for (const auto& [other, file] : installedFonts) {
    if (other != name && sameFileName(registeredFileName(file), fileName)) {
      return FontsFolderPlace{
          fmt::format("its file {} is the file of the font {}", fileName, other)};
    }
  }
  auto present = platform::Lstat(destination);
  if (!present) return FontsFolderPlace{};
  FontsFolderPlace another{fmt::format("the fonts folder holds another file {}", fileName)};
  if (present->isSymlink || present->isDirectory) return another;
  const CancellationToken token;
  ASSIGN_OR_RETURN(const std::string wanted, utils::ComputeFileSHA256Checksum(token, source));
  ASSIGN_OR_RETURN(const std::string found, utils::ComputeFileSHA256Checksum(token, destination));
  if (wanted != found) return another;
  return FontsFolderPlace{std::nullopt, true};
}

}  // namespace

Result<bool> installFont(const std::string& name, const std::string& filePath,
                         const InstalledFonts& installedFonts,
                         const model::Placeholders& placeholders, const Logger& logger) {
  if (installedFonts.count(name) != 0) {
    logger.Log("Skipping installation of font {} because it is already installed", name);
    return false;
  }
  ASSIGN_OR_RETURN(std::string source,
                   deployment::LatestPackagePath(
                       model::ApplyPlaceholdersToValue(filePath, placeholders)));
  const std::string temporary = source + ".tmp";
  const std::string fileName = platform::BaseName(source);
  const std::string destination = platform::JoinPath(environment::FontsFolder(), fileName);

  logger.Log("Installing font {}", name);
  ASSIGN_OR_RETURN(const FontsFolderPlace place,
                   inspectFontsFolder(name, source, destination, installedFonts));
  auto skip = [&](const std::string& reason) {
    logger.Log("Skipping installation of font {} because {}", name, reason);
    return false;
  };
  if (place.refusal) return skip(*place.refusal);
  const std::string notAFont = fmt::format("its file {} is not a font", filePath);
  if (place.holdsTheSameFile) {
    // A file left by a run cut before it registered the font: it stays as it is.
    if (!platform::IsFontFile(destination)) return skip(notAFont);
  } else {
    const CancellationToken token;
    // A leftover, or a link at its name, goes before the copy is written there.
    const bool leftover = platform::Lstat(temporary).has_value();
    if (leftover) RETURN_IF_ERROR(utils::RemoveFileRetryWithError(token, temporary));
    RETURN_IF_ERROR(utils::CopyFileRetryWithError(token, source, temporary));
    // The package's file is checked under its own name, whose extension the system may
    // go by; the copy holds the same bytes.
    if (!platform::IsFontFile(source)) {
      RETURN_IF_ERROR(utils::RemoveFileRetryWithError(token, temporary));
      return skip(notAFont);
    }
    RETURN_IF_ERROR(utils::MoveRetryWithError(token, temporary, destination));
  }
  RETURN_IF_ERROR(addFontResource(fileName));
  RETURN_IF_ERROR(utils::SetRegistryValue(kLocalMachine, kWindowsFontsKey, name, "SZ", false,
                                          fileName, false, false, logger));
  return true;
}

Status installFonts(const utils::Progression& progress, const model::InstallationConfig& config,
                    const model::Placeholders& placeholders, const Logger& logger) {
  // The font calls and the broadcast are made from the calling thread alone; no other
  // thread takes part, so nothing needs pinning here.
  auto installed = getCurrentFonts();
  // Without the registered names there is no telling which fonts are missing, so nothing is
  // installed.
  if (!installed) {
    logger.Log("Could not retrieve already installed fonts: {}", installed.error());
    return Ok();
  }
  const auto& fonts = config.Fonts ? *config.Fonts : std::vector<model::Font>{};
  const size_t count = fonts.size();
  bool anyInstalled = false;
  for (size_t i = 0; i < count; ++i) {
    const auto& font = fonts[i];
    auto done = installFont(font.Name, font.FilePath, *installed, placeholders, logger);
    if (!done) {
      logger.Log("Could not install font {}: {}", font.Name, done.error());
    } else if (*done) {
      anyInstalled = true;
    }
    // Skipped and failed fonts count too: of four fonts, the first reports 0.25 and the last 1.0.
    // With no fonts the body is not entered, so count is not 0 here.
    if (progress) progress(static_cast<float>(i + 1) / static_cast<float>(count));
  }
  if (anyInstalled) {
    platform::LRESULT result = 0;
    auto sent = SendMessageTimeout(platform::kHwndBroadcast, platform::kWmFontChange, 0, 0,
                                   platform::kSmtoAbortIfHung, kFontChangeBroadcastTimeoutMs,
                                   &result);
    if (!sent) {
      logger.Log("Could not broadcast fonts changed message (result is {}): {}",
                 static_cast<long long>(result), sent.error());
    }
  }
  return Ok();
}

Status InstallFonts(const utils::Progression& progress, const model::InstallationConfig& config,
                    const model::Manifest& manifest, const Logger& logger) {
  return installFonts(progress, config, deployment::GetSharedPlaceholders(manifest), logger);
}

}  // namespace tolvar::module
