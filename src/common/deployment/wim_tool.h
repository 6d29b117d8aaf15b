// The external image tool: its runs (apply, extract one entry, list the entries), the
// translation of its exit codes and start failures into errors, and its upkeep in the tools
// folder (checked against the server's copy before use, downloaded when missing, damaged or
// outdated).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/utils/logger.h"
#include "common/utils/progress.h"
#include "platform/process.h"

namespace tolvar::deployment {

// The names under which the server knows the two external tools.
inline constexpr std::string_view kWimToolName = "wimlib-imagex";
inline constexpr std::string_view kPatchToolName = "hpatchz";

// ---- error kinds ----

// The detail of an error of kind ErrorKind::WimTool.
struct WimToolErrorDetail {
  std::string ToolName;
};
// The tool is missing, unusable or outdated: its text is the underlying error's text, and it
// makes the callers download the tool and try again.
Error WimToolError(std::string toolName, const Error& internalError);
// The tool named by a WimToolError; empty for any other error.
std::string WimToolErrorName(const Error& error);

// The text begins with "corrupted WIM image".
bool isCorruptedWimImage(const Error& error);
// The text begins with "access denied WIM image".
bool isAccessDeniedWimImage(const Error& error);
bool isWimToolError(const Error& error);

// ---- error translation ----

// The error for the tool's exit code (none for 0); `standardError` is its captured standard
// error.
Status handleWimImageLibExitCode(int exitCode, std::string_view standardError);
// NotEnoughSpace for a full disk, otherwise "corrupted ZST file: %s".
Error handleZstError(const Error& error);
// A WimToolError when the program does not exist or is not a valid program; otherwise the
// error in its readable form.
Error handleSpawnError(const std::string& toolName, const Error& error);

// ---- version queries ----

struct WimToolVersionArgs {
  std::string argument;
  std::string pattern;  // group 1 is the version
};
Result<WimToolVersionArgs> getWimToolVersionArgs(std::string_view toolName);
// Runs the tool with the single argument and finds its version in standard output.
Result<std::string> getWimToolVersion(const std::string& toolPath, const std::string& argument,
                                      const std::string& pattern, const Logger& logger);

// ---- upkeep ----

// The tool's path (tools folder, name + ".exe"), and a WimToolError when the local tool is
// known to be outdated. Never fails because the server is out of reach.
struct WimToolPath {
  std::string path;
  std::optional<Error> error;
};
WimToolPath ensureLatestWimTool(std::string_view toolName, bool optionalTool,
                                const utils::Progression& progress, const Logger& logger);
// Fetches the tool named by the WimToolError into the tools folder; returns its path.
Result<std::string> downloadWimTool(const Error& wimToolError, const utils::Progression& progress,
                                    const Logger& logger);

// ---- runs (the tool's path comes from ensureLatestWimTool) ----
//
// Every run logs the command line that is run, quoted as the platform quotes it, and the
// tool's standard error ("wimlib-imagex log: ...") whenever the tool says anything.

// Applies image 1 into `destination`. The tool's own words name the cause of a failure; a
// full disk is NotEnoughSpace; an entry the tool left out (it warns and succeeds) is an error
// naming the entry and the tool's reason.
Status applyWimImage(const std::string& wimPath, const std::string& destination, bool optionalTool,
                     const utils::Progression& progress, const Logger& logger);
// The bytes of one file of the image (its path inside the image).
Result<std::vector<uint8_t>> loadWimImageEntry(const std::string& wimPath, const std::string& entry,
                                               bool optionalTool,
                                               const utils::Progression& progress,
                                               const Logger& logger);
// The tool's listing of image 1, one entry a line (line ends normalised), each entry decoded
// from the tool's output encoding on this platform (platform::kProgramTextEncoding) into
// UTF-8, the root as a lone separator. Where that encoding may cut a line
// (wimToolListingMayCutNames), an entry whose last element holds a character the encoding
// cannot carry comes out as a prefix of its real path.
// forEachWimImageEntry hands the entries over one by one as the tool prints them, without
// keeping the listing (an image may have a great many entries); on a failure of the tool, the
// entries printed before it have been handed over.
Status forEachWimImageEntry(const std::string& wimPath, bool optionalTool,
                            const utils::Progression& progress,
                            const std::function<void(std::string_view)>& onEntry,
                            const Logger& logger);
Result<std::vector<std::string>> listWimImageEntries(const std::string& wimPath, bool optionalTool,
                                                     const utils::Progression& progress,
                                                     const Logger& logger);
// Whether the listing of this platform's tool may give an entry as a prefix of its path.
bool wimToolListingMayCutNames();
// A line of the tool's text output as UTF-8, read in the given encoding.
std::string decodeWimToolText(std::string_view bytes, platform::ProgramTextEncoding encoding);
// Whether image 1 holds an entry of exactly this path (letter case included); `path` as the
// listing gives it.
Result<bool> wimImageHasEntry(const std::string& wimPath, const std::string& path,
                              bool optionalTool, const Logger& logger);

// The numbers of folders (the root included) and of other entries (files, links, each hard
// link apart) of image 1, as the image's own description (its XML, lossless UTF-16) gives
// them. An image whose description gives none is a corrupted image.
struct WimImageCounts {
  uint64_t folders = 0;
  uint64_t files = 0;
};
Result<WimImageCounts> readWimImageCounts(const std::string& wimPath, bool optionalTool,
                                          const utils::Progression& progress,
                                          const Logger& logger);
// The counts of image 1 in an image description (the XML of `info --extract-xml`, UTF-16LE).
Result<WimImageCounts> parseWimImageCounts(std::string_view utf16Xml);

}  // namespace tolvar::deployment
