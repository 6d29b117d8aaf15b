// Shell links as the "WScript.Shell" automation object offers them: CreateShortcut(path) gives
// a shortcut object, loaded from the file when it exists, whose properties are written back
// by Save().
//
// On the emulated machine the files are real .lnk files in the Shell Link Binary File Format,
// written and read by our own code: a header, LinkInfo with the local base path, and the
// UTF-16 StringData (description, relative path, working folder, arguments). Paths below the
// machine root are stored as the paths of drive C: ("C:\Program Files\...") and read back as
// paths of this host. On Windows the shell's own link object writes and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolvar::platform {

class WshShortcut {
 public:
  explicit WshShortcut(std::string fullName) : FullName(std::move(fullName)) {}

  std::string FullName;  // the .lnk file
  std::string TargetPath;
  std::string Arguments;
  std::string Description;
  std::string WorkingDirectory;

  // Writes the .lnk file, replacing an existing one.
  Status Save() const;
};

// IWshShell::CreateShortcut: a new shortcut object, or the one stored at `lnkPath`. A file
// that is not a shell link gives error 13.
Result<WshShortcut> CreateShortcut(const std::string& lnkPath);

// The binary form of a shortcut and back (the file contents of Save and CreateShortcut).
std::vector<uint8_t> EncodeShellLink(const WshShortcut& shortcut);
Status DecodeShellLink(const std::vector<uint8_t>& data, WshShortcut& shortcut);

}  // namespace tolvar::platform
