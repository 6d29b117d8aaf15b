// Shell links on the Win32 API: the shell's link object (IShellLinkW) saved and loaded through
// IPersistFile. The automation object "WScript.Shell" offers the same shortcut object, but
// some systems that only emulate Windows write an existing link back with an empty target
// when it is opened through it; the link object itself keeps every field.
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <vector>

#include "platform/shell_link.h"
#include "platform/win_types.h"
#include "platform/win32/com.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::ComApartment;
using win32::ComPtr;
using win32::HresultError;
using win32::Narrow;
using win32::OsError;
using win32::Wide;

namespace {

// The longest text a link field holds (a path may be a long path; descriptions stop at
// INFOTIPSIZE).
constexpr int kFieldCapacity = 32768;

Status NewLink(const ComApartment& com, ComPtr<IShellLinkW>& link, ComPtr<IPersistFile>& file) {
  if (FAILED(com.status())) return HresultError(com.status());
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  link.putVoid());
  if (FAILED(hr)) return HresultError(hr);
  hr = link->QueryInterface(IID_IPersistFile, file.putVoid());
  if (FAILED(hr)) return HresultError(hr);
  return Ok();
}

// Reads one text field through `get` (buffer, capacity).
template <class Get>
Result<std::string> Field(Get get) {
  std::vector<wchar_t> buffer(kFieldCapacity, L'\0');
  HRESULT hr = get(buffer.data(), kFieldCapacity);
  if (FAILED(hr)) return HresultError(hr);
  buffer.back() = L'\0';
  return Narrow(std::wstring_view(buffer.data()));
}

}  // namespace

Status WshShortcut::Save() const {
  ComApartment com;
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  Status ready = NewLink(com, link, file);
  if (!ready) return Error::PathError("save", FullName, ready.error());
  // An empty target is left unset, as a new shortcut object has none.
  HRESULT hr = TargetPath.empty() ? S_OK : link->SetPath(Wide(TargetPath).c_str());
  if (SUCCEEDED(hr)) hr = link->SetArguments(Wide(Arguments).c_str());
  if (SUCCEEDED(hr)) hr = link->SetDescription(Wide(Description).c_str());
  if (SUCCEEDED(hr)) hr = link->SetWorkingDirectory(Wide(WorkingDirectory).c_str());
  if (SUCCEEDED(hr)) hr = file->Save(Wide(FullName).c_str(), TRUE);
  if (FAILED(hr)) return Error::PathError("save", FullName, HresultError(hr));
  return Ok();
}

Result<WshShortcut> CreateShortcut(const std::string& lnkPath) {
  WshShortcut shortcut(lnkPath);
  const std::wstring path = Wide(lnkPath);
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    ::DWORD code = ::GetLastError();
    // No file yet: a new shortcut object, which Save() writes there.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return shortcut;
    return win32::PathFailure("open", lnkPath, code);
  }
  ComApartment com;
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  Status ready = NewLink(com, link, file);
  if (!ready) return Error::PathError("open", lnkPath, ready.error());
  HRESULT hr = file->Load(path.c_str(), STGM_READ);
  if (FAILED(hr)) {
    // A file the system can open but not read as a link is invalid data, as on the emulated
    // machine; a system error (access denied, sharing) stays what it is.
    Error cause = HresultError(hr);
    const bool systemError = (static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u;
    return Error::PathError("open", lnkPath, systemError ? cause : OsError(kErrorInvalidData));
  }
  WIN32_FIND_DATAW found{};
  ASSIGN_OR_RETURN(shortcut.TargetPath, Field([&](wchar_t* b, int n) {
                     return link->GetPath(b, n, &found, 0);
                   }));
  ASSIGN_OR_RETURN(shortcut.Arguments, Field([&](wchar_t* b, int n) { return link->GetArguments(b, n); }));
  ASSIGN_OR_RETURN(shortcut.Description,
                   Field([&](wchar_t* b, int n) { return link->GetDescription(b, n); }));
  ASSIGN_OR_RETURN(shortcut.WorkingDirectory,
                   Field([&](wchar_t* b, int n) { return link->GetWorkingDirectory(b, n); }));
  return shortcut;
}

}  // namespace tolvar::platform
