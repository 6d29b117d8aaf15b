// Normalization through the system (NormalizeString) and its character types.
#include <windows.h>

#include <vector>

#include "platform/unicode.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

namespace {

std::wstring Normalized(NORM_FORM form, const std::wstring& text) {
  if (text.empty()) return text;
  int size = ::NormalizeString(form, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
    std::wstring out(static_cast<size_t>(size), L'\0');
    int n = ::NormalizeString(form, text.c_str(), static_cast<int>(text.size()), out.data(), size);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    size = -n;  // the estimate the system gives on a short buffer
  }
  return L"";
}

}  // namespace

std::string RemoveNonSpacingMarks(std::string_view text) {
  if (text.empty()) return "";
  std::wstring decomposed = Normalized(NormalizationD, win32::Wide(text));
  if (decomposed.empty()) return "";
  std::vector<WORD> types(decomposed.size());
  if (!::GetStringTypeW(CT_CTYPE3, decomposed.c_str(), static_cast<int>(decomposed.size()),
                        types.data())) {
    return "";
  }
  std::wstring stripped;
  stripped.reserve(decomposed.size());
  // A non-spacing mark that is not itself a letter: what decomposition splits off a letter.
  // (Some systems flag letters such as "ø" as non-spacing too; they stay.)
  for (size_t i = 0; i < decomposed.size(); ++i) {
    const bool mark = (types[i] & C3_NONSPACING) && !(types[i] & C3_ALPHA);
    if (!mark) stripped.push_back(decomposed[i]);
  }
  if (stripped.empty()) return "";
  std::wstring composed = Normalized(NormalizationC, stripped);
  return composed.empty() ? "" : win32::Narrow(composed);
}

std::string FileNameCaseKey(std::string_view name) {
  const std::wstring wide = win32::Wide(name);
  if (wide.empty()) return "";
  // Without LCMAP_LINGUISTIC_CASING the mapping is the file system's, character by character.
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                                   static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return win32::Narrow(wide);
  std::wstring upper(static_cast<size_t>(size), L'\0');
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                                static_cast<int>(wide.size()), upper.data(), size, nullptr, nullptr, 0);
  if (n <= 0) return win32::Narrow(wide);
  upper.resize(static_cast<size_t>(n));
  return win32::Narrow(upper);
}

}  // namespace tolvar::platform
