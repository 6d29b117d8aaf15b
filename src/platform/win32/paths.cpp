// Lexical path helpers for Windows paths: "\" joins, "/" is accepted as a separator too, and
// a drive ("C:") or a share ("\\server\share") is the root of a path.
#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

// Works on path text alone, without touching the disk, and reports no errors. RootLength decides
// where the root ends; the absolute test, the cleaning and both splitting functions rest on its
// counts, so a change there reaches them all. Cleaned paths and roots come back with "\" only,
// while JoinPath keeps the separators inside its inputs and resolves no "..".
const char kPathSeparator = '\\';

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the root of the path: "C:\" 3, "C:" 2, "\\server\share\" up to the share,
// "\" 1, none 0.
size_t RootLength(std::string_view path) {
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // For "\\srv\data\x" the separators found are at 5 and 10, so the root is the first 11
    // characters.
    size_t server = path.find_first_of("\\/", 2);
    if (server == std::string_view::npos) return path.size();
    size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string_view::npos ? path.size() : share + 1;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

std::string NormalizedRoot(std::string_view root) {
  std::string out(root);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace

// "C:" counts 2 and "\" counts 1, so both fall short: they depend on a current folder or drive.
bool IsAbsolutePath(std::string_view path) { return RootLength(path) >= 3; }

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // A bare "C:" gets no separator: "C:" and "x" give "C:x", still relative to the drive's current
  // folder.
  if (!IsSeparator(out.back()) && !(out.size() == 2 && out[1] == ':')) out.push_back(kPathSeparator);
  while (!b.empty() && IsSeparator(b.front())) b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const size_t rootLength = RootLength(path);
  const std::string root = NormalizedRoot(path.substr(0, rootLength));
  // Under a rooted path a leading ".." is dropped, so "C:\..\a" gives "C:\a"; "C:..\a" keeps it.
  const bool rooted = rootLength > 0 && IsSeparator(path[rootLength - 1]);
  std::vector<std::string_view> parts;
  size_t i = rootLength;
  while (i <= path.size()) {
    size_t j = path.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(kPathSeparator);
    out.append(parts[k]);
  }
  // Everything may cancel out, as in "a\..", which gives ".".
  return out.empty() ? "." : out;
}

std::string BaseName(std::string_view path) {
  const size_t root = RootLength(path);
  while (path.size() > std::max<size_t>(root, 1) && IsSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return ".";
  // A root has no last element and is returned whole.
  if (path.size() == root) return NormalizedRoot(path);
  size_t slash = path.find_last_of("\\/");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (root == 2 && slash == std::string_view::npos) base = path.substr(2);  // "C:x"
  return std::string(base);
}

std::string DirName(std::string_view path) {
  const size_t root = RootLength(path);
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos || slash + 1 < root) {
    return root > 0 ? NormalizedRoot(path.substr(0, root)) : ".";
  }
  // The root keeps its separator: "C:\x" gives "C:\", since "C:" would mean another folder.
  if (slash + 1 <= root) return NormalizedRoot(path.substr(0, root));
  return CleanPath(path.substr(0, slash));
}

namespace win32 {

std::wstring LongPath(std::string_view path) {
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return Wide(path);
  const size_t root = RootLength(path);
  if (root < 3) return Wide(path);
  const std::string clean = CleanPath(path);
  if (IsDriveLetter(clean[0])) return L"\\\\?\\" + Wide(clean);
  // "\\server\share\x" becomes "\\?\UNC\server\share\x".
  return L"\\\\?\\UNC\\" + Wide(std::string_view(clean).substr(2));
}

}  // namespace win32

}  // namespace tolvar::platform
