/*
 * Reads and writes the package records and resolves what they hold: localized texts, %name%
 * placeholders, registry values and paths inside a package. Loading and marshalling go through the
 * json templates, while module names and localized registry values share the lookup in WordText.
 * GetModulePath relies on PackagePath, which unifies separators before it checks that the result
 * stays under the base folder. The functions keep no state and return new values, leaving their
 * inputs unchanged.
 */
#include "common/model/model.h"

#include "base/format.h"
#include "platform/files.h"

namespace tolvar::model {

namespace {

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// An absent word and a missing locale both give an empty text, so callers can't tell them apart.
// The lookup is exact and doesn't fall back to another language.
std::string WordText(const std::optional<Word>& word, std::string_view locale) {
  if (!word) return "";
  auto it = word->find(std::string(locale));
  return it == word->end() ? "" : it->second;
}

Result<InstallationConfig> LoadInstallationConfig(std::string_view bytes) {
  return json::Unmarshal<InstallationConfig>(bytes);
}

Result<Manifest> LoadManifest(std::string_view bytes) { return json::Unmarshal<Manifest>(bytes); }

std::string MarshalInstallationConfig(const InstallationConfig& config) {
  return json::Marshal(config);
}

std::string MarshalManifest(const Manifest& manifest) { return json::Marshal(manifest); }

Locale ParseLocale(std::string_view text) {
  std::string lower = ToLowerAscii(text);
  if (lower == "0" || lower == "fr") return Locale(kLocaleFrench);
  if (lower == "1" || lower == "de") return Locale(kLocaleGerman);
  if (lower == "en") return Locale(kLocaleEnglish);
  if (lower == kLocaleFrench || lower == kLocaleGerman || lower == kLocaleEnglish) return lower;
  // Regional variants map to the one supported locale of their language, so "DE-AT" is cut to "de"
  // and becomes German. Without a dash the whole text is compared, and "deutsch" ends at the
  // default.
  std::string_view first = std::string_view(lower).substr(0, lower.find('-'));
  if (first == "de") return Locale(kLocaleGerman);
  if (first == "en") return Locale(kLocaleEnglish);
  return Locale(kDefaultLocale);
}

// Compares exactly, without the folding done by ParseLocale; whatever is neither the German nor
// the English constant gives "FR".
std::string LocaleToLanguage(std::string_view locale) {
  if (locale == kLocaleGerman) return "DE";
  if (locale == kLocaleEnglish) return "EN";
  return "FR";
}

std::string GetModuleName(const Module& module, std::string_view locale) {
  return WordText(module.DisplayName, locale);
}

std::string NativePackagePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (IsSeparator(c)) c = platform::kPathSeparator;
  }
  return out;
}

Result<std::string> PackagePath(std::string_view base, std::string_view path) {
  // Joined as Windows joins: a leading separator does not make the path absolute.
  const std::string folder = platform::CleanPath(base);
  const std::string joined =
      platform::CleanPath(platform::JoinPath(folder, NativePackagePath(path)));
  // The prefix must end in a separator, or base "/pkg" would also admit "/pkg2/a". A folder that
  // already ends in one, such as a root, gets no second, which no cleaned path would match.
  const std::string prefix =
      folder.back() == platform::kPathSeparator ? folder : folder + platform::kPathSeparator;
  // This compares text only, so it has to come after CleanPath. The base folder itself is
  // accepted.
  if (joined != folder && !joined.starts_with(prefix)) {
    return Errorf("the package path {} leads out of {}", Quote(path), folder);
  }
  return joined;
}

Result<std::string> GetModulePath(std::string_view baseFolder, const Module& module) {
  return PackagePath(baseFolder, module.ExecutablePath);
}

std::string ApplyPlaceholdersToValue(std::string_view value, const Placeholders& placeholders) {
  std::string result(value);
  // Placeholders are applied one after another, so text inserted for one name is searched again
  // for the names that follow, but not for its own. With A = "%B%" handled before B = "x", "%A%"
  // becomes "x".
  for (const auto& [name, replacement] : placeholders) {
    const std::string pattern = "%" + name + "%";
    std::string next;
    size_t pos = 0;
    while (true) {
      size_t found = result.find(pattern, pos);
      if (found == std::string::npos) break;
      next.append(result, pos, found - pos);
      next += replacement;
      pos = found + pattern.size();
    }
    // A pattern has at least its two percent signs, so any match leaves pos at 2 or more.
    if (pos == 0) continue;  // no occurrence
    next.append(result, pos);
    result = std::move(next);
  }
  return result;
}

// Texts in LocalizedValue are copied without substitution. ResolveLocalizedRegistryEntries has to
// run first if the localized text is to have its placeholders replaced.
RegistryEntry ApplyPlaceholders(const Placeholders& placeholders, const RegistryEntry& entry) {
  RegistryEntry out = entry;
  out.Root = ApplyPlaceholdersToValue(entry.Root, placeholders);
  out.KeyName = ApplyPlaceholdersToValue(entry.KeyName, placeholders);
  out.ValueName = ApplyPlaceholdersToValue(entry.ValueName, placeholders);
  out.Value = ApplyPlaceholdersToValue(entry.Value, placeholders);
  return out;
}

std::vector<RegistryEntry> ResolveLocalizedRegistryEntries(const std::vector<RegistryEntry>& entries,
                                                           std::string_view locale) {
  std::vector<RegistryEntry> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    RegistryEntry copy = entry;
    // The localized text wins even when the locale is missing from it: Value then becomes empty
    // and the plain value is lost.
    if (copy.LocalizedValue) copy.Value = WordText(copy.LocalizedValue, locale);
    out.push_back(std::move(copy));
  }
  return out;
}

// Drops the last two dash-separated parts before the extension: "my-tool-windows-amd64.exe"
// becomes "my-tool.exe".
Result<std::string> MakeFileNamePlatformIndependent(std::string_view fileName) {
  std::string_view extension;
  for (size_t i = fileName.size(); i > 0; --i) {
    char c = fileName[i - 1];
    if (IsSeparator(c)) break;
    if (c == '.') {
      extension = fileName.substr(i - 1);
      break;
    }
  }
  std::string_view stem = fileName.substr(0, fileName.size() - extension.size());
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = stem.find('-', start);
    parts.push_back(stem.substr(start, dash == stem.npos ? stem.npos : dash - start));
    if (dash == stem.npos) break;
    start = dash + 1;
  }
  // With fewer than three parts nothing would remain as the name.
  if (parts.size() < 3) return Errorf("{} is not a platform dependent file name", fileName);
  std::string out;
  for (size_t i = 0; i + 2 < parts.size(); ++i) {
    if (i > 0) out += '-';
    out += parts[i];
  }
  out += extension;
  return out;
}

Result<std::string> MakeFilePathPlatformIndependent(std::string_view path) {
  size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  // Only the last path segment is shortened, so dashes in folder names don't count. A path ending
  // in a separator leaves an empty name and fails.
  ASSIGN_OR_RETURN(std::string name, MakeFileNamePlatformIndependent(path.substr(cut)));
  return std::string(path.substr(0, cut)) + name;
}

}  // namespace tolvar::model
