#include "common/deployment/relocation.h"

#include "common/deployment/package_path.h"
#include "common/deployment/paths.h"
#include "common/deployment/placeholders.h"
#include "common/environment/environment.h"
#include "common/utils/files.h"
#include "common/utils/files_retry.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace tolvar::deployment {

namespace {

// Checks the whole pattern up front, so that a bad pattern is reported the same way whatever
// name it is matched against.
bool validPattern(std::string_view pattern) {
  // Mirrors how matchToken walks the pattern: an escape needs a character after it and a class
  // needs its closing bracket. "[]" is refused because its bracket counts as a member, while "[]]"
  // is accepted.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i == pattern.size()) return false;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading ']' is literal
      while (j < pattern.size() && pattern[j] != ']') {
        // An escaped ']' does not close the class, so both characters are stepped over.
        if (pattern[j] == '\\') ++j;
        ++j;
      }
      if (j >= pattern.size()) return false;
      i = j;
    }
  }
  return true;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Matches the one token at `p` (not a '*') against `c`; moves `p` past the token.
bool matchToken(std::string_view pattern, size_t& p, char c) {
  // Compared as unsigned, so that ranges keep their order for bytes above 127.
  const auto uc = static_cast<unsigned char>(c);
  switch (pattern[p]) {
    case '?':
      ++p;
      return !isSeparator(c);
    case '\\':
      // No bounds check here or in the class below: validPattern has already ruled out a trailing
      // backslash and an unclosed class.
      p += 2;
      return pattern[p - 1] == c;
    case '[': {
      size_t i = p + 1;
      bool negate = pattern[i] == '!' || pattern[i] == '^';
      if (negate) ++i;
      bool matched = false;
      // `first` forces one read before ']' may end the class, which makes a leading ']' a member.
      for (bool first = true; first || pattern[i] != ']'; first = false) {
        auto readChar = [&] {
          if (pattern[i] == '\\') ++i;
          return static_cast<unsigned char>(pattern[i++]);
        };
        unsigned char low = readChar();
        unsigned char high = low;
        // A '-' just before the closing bracket is a plain member: "[a-]" matches 'a' or '-',
        // while "[a-c]" takes the range.
        if (pattern[i] == '-' && i + 1 < pattern.size() && pattern[i + 1] != ']') {
          ++i;
          high = readChar();
        }
        if (low <= uc && uc <= high) matched = true;
      }
      p = i + 1;
      // The separator test stands apart from the negation, so "[!a]" does not match '/' either.
      return matched != negate && !isSeparator(c);
    }
    default:
      return pattern[p++] == c;
  }
}

}  // namespace

// Walks both texts once and, on a mismatch, returns to the last '*' alone; earlier ones need no
// retry. With "*.exe" and "a.b.exe", the first '.' matches, 'b' fails against 'e', and the star
// grows until it holds "a.b" and the rest fits.
Result<bool> MatchFileNamePattern(std::string_view pattern, std::string_view name) {
  if (!validPattern(pattern)) return Error("syntax error in pattern");
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string_view::npos;  // the pattern just after the last '*'
  size_t starN = 0;                       // where that '*' began in the name
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pattern.size()) {
      size_t next = p;
      if (matchToken(pattern, next, name[n])) {
        p = next;
        ++n;
        continue;
      }
    }
    // Let the last '*' take one more character, unless that is a separator.
    if (starP != std::string_view::npos && !isSeparator(name[starN])) {
      n = ++starN;
      p = starP;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so whatever remains of the pattern must be stars: "a*" matches "a", but
  // "a?" does not.
  return p == pattern.size();
}

// Left unresolved so that it passes through the same substitution and root choice as a package's
// own relocations. The filter limits the move to the bootstrapper.
std::vector<model::Relocation> getDefaultRelocations() {
  return {model::Relocation{"%STRATOCK_DIR%", "%INSTALL_DIR%/stratock",
                            std::string(kBootstrapperName)}};
}

// Keeps the order and length of the input: RelocateFiles pairs both lists by index.
std::vector<model::Relocation> resolveRelocationPlaceholders(
    const std::vector<model::Relocation>& relocations, const model::Placeholders& placeholders) {
  std::vector<model::Relocation> resolved;
  resolved.reserve(relocations.size());
  for (const auto& relocation : relocations) {
    resolved.push_back(model::Relocation{
        model::ApplyPlaceholdersToValue(relocation.Src, placeholders),
        model::ApplyPlaceholdersToValue(relocation.Dest, placeholders),
        model::ApplyPlaceholdersToValue(relocation.Filter, placeholders)});
  }
  return resolved;
}

namespace {

bool isWithin(const std::string& folder, const std::string& path) {
  const std::string base = platform::CleanPath(folder);
  // The trailing separator keeps "/opt/tolvar2" from counting as inside "/opt/tolvar"; a drive or
  // filesystem root already ends with one.
  const std::string prefix =
      base.back() == platform::kPathSeparator ? base : base + platform::kPathSeparator;
  return path == base || path.starts_with(prefix);
}

// The folder a destination must stay in: the one its placeholder names, otherwise the
// machine's drive.
std::string destinationRoot(std::string_view unresolved) {
  // Needs the text before substitution, since the placeholder is gone afterwards.
  // "%INSTALL_DIR%/fonts" is held to the product folder, while the same folder written out in full
  // is held to the drive.
  if (unresolved.starts_with("%INSTALL_DIR%")) return ProductFolder();
  if (unresolved.starts_with("%WORKING_DIR%")) return environment::WorkingFolder();
  return platform::SystemDrivePath();
}

// Windows names the same file whatever the case of its name and ignores trailing dots and
// blanks: the name as Windows compares it.
std::string windowsComparable(std::string_view name) {
  std::string folded(name);
  while (!folded.empty() && (folded.back() == '.' || folded.back() == ' ')) folded.pop_back();
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Whether an entry of that name in the product folder is one the engine keeps for itself:
// `latest`, `latest.old`, `stratock` or a series.
bool isEngineEntry(std::string_view name) {
  const std::string folded = windowsComparable(name);
  for (const std::string& own : {LatestFolder(), LatestOldFolder(), ToolsFolder()}) {
    if (folded == windowsComparable(platform::BaseName(own))) return true;
  }
  return folded.size() > 1 && folded[0] == 's' &&
         folded.find_first_not_of("0123456789", 1) == std::string::npos;
}

// The folder to move from and the folder to move to, once both are known to stay where
// they belong: the source inside the series, the destination inside `root` and the machine,
// neither through a link. A link where the suite's own folder belongs (the product-level
// "stratock") is removed; any other is refused.
struct RelocationPaths {
  std::string folder;
  std::string destination;
};

Result<RelocationPaths> checkRelocation(const std::string& base, const std::string& src,
                                        const std::string& dest, const std::string& filter,
                                        const std::string& root, const Logger& logger) {
  RelocationPaths paths;
  ASSIGN_OR_RETURN(paths.folder, PackagePathIn(base, src));
  auto destination = platform::MachinePath(dest);
  if (!destination) {
    return Errorf("the relocation destination {} is refused: {}", dest, destination.error());
  }
  paths.destination = std::move(*destination);
  if (!isWithin(root, paths.destination)) {
    return Errorf("the relocation destination {} leads out of {}", dest, root);
  }
  if (isWithin(LatestFolder(), paths.destination)) {
    RETURN_IF_ERROR(utils::CheckNoLinkBelow(LatestFolder(), paths.destination));
  } else if (isWithin(ProductFolder(), paths.destination)) {
    RETURN_IF_ERROR(utils::RemoveLinksBelow(ProductFolder(), paths.destination, logger));
  } else {
    RETURN_IF_ERROR(utils::CheckNoLinkBelow(root, paths.destination));
  }
  // Into the product folder itself, an entry may not take the place of the engine's own.
  const std::string product = platform::CleanPath(ProductFolder());
  if (windowsComparable(paths.destination) == windowsComparable(product)) {
    auto entries = platform::ReadDirectory(paths.folder);
    if (!entries && !utils::IsNotExistError(entries.error())) return entries.error();
    for (const auto& entry : entries.value_or(std::vector<platform::DirEntry>{})) {
      // An invalid pattern relocates every entry.
      if (!filter.empty() && !MatchFileNamePattern(filter, entry.name).value_or(true)) continue;
      if (isEngineEntry(entry.name)) {
        return Errorf("the relocation from {} to {} would replace {}, which the engine keeps "
                      "for itself in the product folder",
                      src, dest, entry.name);
      }
    }
  }
  return paths;
}

// Best effort per entry: an error is returned only when the source cannot be listed for a reason
// other than absence, or the destination cannot be created.
Status relocate(const RelocationPaths& paths, const std::string& baseFolder,
                const std::string& src, const std::string& filter,
                const utils::Progression& progress, const Logger& logger) {
  const std::string& folder = paths.folder;
  logger.Log("Relocating files at {}/{}", baseFolder, src);
  auto entries = platform::ReadDirectory(folder);
  if (!entries) {
    // A package need not contain every source folder, so an absent one counts as finished work.
    if (!utils::IsNotExistError(entries.error())) return entries.error();
    logger.Log("skipping relocating files at {} because folder {} does not exist", src, folder);
    if (progress) progress(1);
    return Ok();
  }
  RETURN_IF_ERROR(platform::CreateDirectories(paths.destination, utils::kFolderPerm));

  const size_t count = entries->size();
  // Counts from 1 so that progress ends at exactly 1: with four entries the first reports 0.25.
  for (size_t i = 1; i <= count; ++i) {
    const platform::DirEntry& entry = (*entries)[i - 1];
    const std::string& name = entry.name;
    auto report = [&] {
      if (progress) progress(static_cast<float>(i) / static_cast<float>(count));
    };
    if (!filter.empty()) {
      auto matched = MatchFileNamePattern(filter, name);
      if (!matched) {
        // An invalid pattern filters nothing out: the entry goes on to the move below.
        logger.Log("skipping matching entry {} because pattern {} is invalid", name, filter);
      } else if (!*matched) {
        logger.Log("skipping relocating {} because pattern {} does not match", name, filter);
        report();
        continue;
      }
    }
    const std::string from = platform::JoinPath(folder, name);
    const std::string to = platform::JoinPath(paths.destination, name);
    logger.Log("relocating entry from {} to {}", from, to);
    // The lambda turns each refusal and each failed move into one Status, logged in a single
    // place; the loop then continues.
    Status moved = [&]() -> Status {
      // A link of the image may point anywhere: it is never followed nor carried along.
      if (entry.isSymlink) return Error("the entry is a symbolic link, which is not relocated");
      ASSIGN_OR_RETURN(bool isFolder, utils::IsFolder(from));
      if (isFolder) return Error("folder relocation is not yet implemented");
      return utils::MoveRetryWithError(CancellationToken(), from, to);
    }();
    if (!moved) {
      logger.Log("skipping relocating entry {} because of an error: {}", name, moved.error());
    }
    report();
  }
  return Ok();
}

}  // namespace

Status RelocateFiles(const std::vector<model::Relocation>& relocations,
                     const utils::Progression& progress, const model::Manifest& manifest,
                     const Logger& logger) {
  std::vector<model::Relocation> all = relocations;
  for (auto& relocation : getDefaultRelocations()) all.push_back(std::move(relocation));
  const std::vector<model::Relocation> resolved =
      resolveRelocationPlaceholders(all, GetSharedPlaceholders(manifest));
  const std::string base = LatestFolder();
  // Every relocation is checked before the first file moves.
  std::vector<RelocationPaths> checked;
  for (size_t i = 0; i < all.size(); ++i) {
    ASSIGN_OR_RETURN(RelocationPaths paths,
                     checkRelocation(base, resolved[i].Src, resolved[i].Dest, resolved[i].Filter,
                                     destinationRoot(all[i].Dest), logger));
    checked.push_back(std::move(paths));
  }
  const int count = static_cast<int>(all.size());
  for (int i = 0; i < count; ++i) {
    const auto index = static_cast<size_t>(i);
    RETURN_IF_ERROR(relocate(checked[index], base, resolved[index].Src, resolved[index].Filter,
                             utils::LoopPartialProgress(progress, i, count), logger));
  }
  if (progress) progress(1);
  return Ok();
}

Status applyRelocation(const std::string& baseFolder, const std::string& src,
                       const std::string& dest, const std::string& filter,
                       const utils::Progression& progress, const Logger& logger) {
  ASSIGN_OR_RETURN(RelocationPaths paths, checkRelocation(baseFolder, src, dest, filter,
                                                          platform::SystemDrivePath(), logger));
  return relocate(paths, baseFolder, src, filter, progress, logger);
}

}  // namespace tolvar::deployment
