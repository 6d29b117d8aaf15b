// Directory links of the Win32 backend, beside CreateSymbolicLinkW: the checks and the junction
// fallback it uses, open to the backend's own tests. Internal.
#pragma once

#include <string>

#include "base/result.h"

namespace tolvar::platform::win32 {

// Succeeds when a link (symbolic link or junction) exists at `link` and reads back as
// `target`; otherwise an error that says which of the two is wrong.
Status CheckDirectoryLink(const std::string& link, const std::string& target);

// Makes a junction (a mount point) at `link` naming the local folder `target`: a new empty
// folder carrying the reparse data. On failure nothing is left at `link`.
Status CreateJunction(const std::string& link, const std::string& target);

// Succeeds when the link at `path` reads back as a link. A link the system cannot read is
// neither renamed nor removed: some systems that only emulate Windows show such a link as a
// reparse point, then rename or remove the folder it names instead of the link.
Status RequireReadableLink(std::string_view op, const std::string& path);

}  // namespace tolvar::platform::win32
