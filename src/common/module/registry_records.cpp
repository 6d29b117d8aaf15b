/*
 * Keeps marks in the machine's registry that tell the suite's own keys and values from those that
 * others set. A writing run calls beginRecording for its mode and passes that mode to recordWrite
 * after each entry's write; an uninstall calls removalMode, asks wasValueWritten or wasKeyCreated
 * about an entry, and drops its mark with the matching forget call. These calls build the same
 * mirror path from the entry, so a mark is found again as long as root, view, key name and value
 * name are unchanged. No state is held in memory.
 */
#include "common/module/registry_records.h"

#include <fmt/format.h>

#include "common/configuration/configuration.h"

namespace tolvar::module {

namespace {

using platform::HKEY_ROOT;
using platform::RegAccess;
using platform::RegView;

constexpr HKEY_ROOT kRecordsRoot = HKEY_ROOT::LOCAL_MACHINE;

// An absent key or value is a normal answer for the readers below; other registry errors are
// passed on to the caller.
bool IsNotFound(const Error& error) { return error.OSCode() == platform::kErrorFileNotFound; }

// Two separate trees are needed because a created key is marked under the empty value name, which
// is also the name of an entry that writes a key's default value. In one tree the two marks would
// be the same.
constexpr std::string_view kValues = "Values";
constexpr std::string_view kKeys = "Keys";

// "Written\<part>\<root> (WOW6432Node)\<key>" for the entry's key.
Result<std::string> MirrorKey(std::string_view part, const model::RegistryEntry& entry) {
  ASSIGN_OR_RETURN(HKEY_ROOT root, utils::RootToKey(entry.Root));
  std::string mirror = fmt::format("{}\\{}\\{}{}", kRegistryRecordsKey, part,
                                   platform::RootName(root),
                                   entry.Use32BitsKey ? " (WOW6432Node)" : "");
  // An entry for the root itself adds nothing here, so the path has no trailing backslash. With
  // Use32BitsKey and KeyName "Software\A", the path ends in " (WOW6432Node)\Software\A", apart
  // from the same key in the other view.
  if (!entry.KeyName.empty()) mirror += "\\" + entry.KeyName;
  return mirror;
}

Result<bool> Marked(const std::string& mirror, std::string_view name);

// Records once: an update finds most of its records there already, and a read costs less
// than a write.
Status Mark(const std::string& mirror, std::string_view name) {
  ASSIGN_OR_RETURN(bool marked, Marked(mirror, name));
  if (marked) return Ok();
  ASSIGN_OR_RETURN(auto key,
                   platform::RegCreateKeyExW(kRecordsRoot, mirror, RegAccess::AllAccess,
                                             RegView::Native));
  // The number 1 carries no meaning: Marked asks whether the value exists and does not look at its
  // data.
  return platform::RegSetValueExW(key, name, platform::RegValue::Dword(1));
}

Result<bool> Marked(const std::string& mirror, std::string_view name) {
  auto key = platform::RegOpenKeyExW(kRecordsRoot, mirror, RegAccess::Read, RegView::Native);
  if (!key) {
    if (IsNotFound(key.error())) return false;
    return key.error();
  }
  auto value = platform::RegQueryValueExW(*key, name);
  if (!value) {
    // The mirror key can exist without this mark, since the values of one target key share one
    // mirror key.
    if (IsNotFound(value.error())) return false;
    return value.error();
  }
  return true;
}

// Succeeds when the mark or its key is absent already, so forgetting twice does no harm. The
// mirror key itself stays, as it may hold marks of other values.
Status Unmark(const std::string& mirror, std::string_view name) {
  auto key = platform::RegOpenKeyExW(kRecordsRoot, mirror, RegAccess::AllAccess, RegView::Native);
  if (!key) {
    if (IsNotFound(key.error())) return Ok();
    return key.error();
  }
  auto deleted = platform::RegDeleteValueW(*key, name);
  if (!deleted && !IsNotFound(deleted.error())) return deleted.error();
  return Ok();
}

Result<bool> RecordsKept() {
  auto key = platform::RegOpenKeyExW(kRecordsRoot, kRegistryRecordsKey, RegAccess::Read,
                                     RegView::Native);
  if (key) return true;
  if (IsNotFound(key.error())) return false;
  return key.error();
}

}  // namespace

Result<bool> environmentWritten() {
  ASSIGN_OR_RETURN(auto folder, utils::GetRegistryStringValue("HKLM", configuration::kSetupKey,
                                                              "InstallDir", false));
  return folder.has_value();
}

// The order of the two questions matters: an environment that has records also has its
// installation folder, and asking for the folder first would take it over again on each run.
Result<RecordingMode> beginRecording() {
  ASSIGN_OR_RETURN(bool kept, RecordsKept());
  if (kept) return RecordingMode::Recording;
  ASSIGN_OR_RETURN(bool written, environmentWritten());
  if (written) return RecordingMode::TakingOver;
  // Nothing of an earlier environment: every write from here on is recorded, also by a run
  // that is cut before its end.
  RETURN_IF_ERROR(startRecording());
  return RecordingMode::Recording;
}

Status startRecording() {
  RETURN_IF_ERROR(platform::RegCreateKeyExW(kRecordsRoot, kRegistryRecordsKey,
                                            RegAccess::AllAccess, RegView::Native));
  return Ok();
}

// Needs the result of the write, so it runs after it. Key and value are judged apart, and one
// entry can leave two marks, one or none. A failure on the key's mark returns before the value is
// marked.
Status recordWrite(RecordingMode mode, const model::RegistryEntry& entry,
                   const utils::RegistryWrite& write) {
  bool keyIsTheSuites = write.keyCreated;
  // A value written with a backup has its proof beside it.
  bool valueIsTheSuites = write.valueWritten && !entry.Backup;
  if (mode == RecordingMode::TakingOver) {
    // The earlier engine removed what it found of its entries, backups aside: so does this one.
    keyIsTheSuites = true;
    // A value that was there before counts here even if this run did not write it. In Recording
    // mode the same value, existing and left unwritten, gets no mark.
    valueIsTheSuites = !entry.Backup && (write.valueExisted || write.valueWritten);
  }
  if (keyIsTheSuites) {
    ASSIGN_OR_RETURN(std::string mirror, MirrorKey(kKeys, entry));
    RETURN_IF_ERROR(Mark(mirror, ""));
  }
  if (valueIsTheSuites) {
    ASSIGN_OR_RETURN(std::string mirror, MirrorKey(kValues, entry));
    RETURN_IF_ERROR(Mark(mirror, entry.ValueName));
  }
  return Ok();
}

Result<RemovalMode> removalMode() {
  ASSIGN_OR_RETURN(bool kept, RecordsKept());
  if (kept) return RemovalMode::Recorded;
  ASSIGN_OR_RETURN(bool written, environmentWritten());
  // With neither records nor an environment the answer is Recorded, under which no mark is found
  // and nothing is claimed as the suite's.
  return written ? RemovalMode::Unrecorded : RemovalMode::Recorded;
}

Result<bool> wasValueWritten(const model::RegistryEntry& entry) {
  ASSIGN_OR_RETURN(std::string mirror, MirrorKey(kValues, entry));
  return Marked(mirror, entry.ValueName);
}

Result<bool> wasKeyCreated(const model::RegistryEntry& entry) {
  ASSIGN_OR_RETURN(std::string mirror, MirrorKey(kKeys, entry));
  return Marked(mirror, "");
}

Status forgetValue(const model::RegistryEntry& entry) {
  ASSIGN_OR_RETURN(std::string mirror, MirrorKey(kValues, entry));
  return Unmark(mirror, entry.ValueName);
}

Status forgetKey(const model::RegistryEntry& entry) {
  ASSIGN_OR_RETURN(std::string mirror, MirrorKey(kKeys, entry));
  return Unmark(mirror, "");
}

}  // namespace tolvar::module
