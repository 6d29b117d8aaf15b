// What the suite's environment wrote into the registry, kept under the suite's own key, so
// that an uninstall takes back that and nothing else: a value that another program or the
// user had set is left as it is.
//
// A value written with a backup needs no record: its ".stratock.backup" value is the proof
// (the marker when the value did not exist). The records cover the rest: each value written
// without a backup, and each key the suite created. They mirror the target under
// "<suite key>\Written": the value V of key K below root R (view W) is recorded as the value
// V of "Written\Values\R W\K", a created key K as the default value of "Written\Keys\R W\K".
// The mirror keeps the registry's own rules: names compare without regard to case, and any
// value name stands as it is. The "Written" key itself says that records are kept; an
// environment written by an engine that kept none is taken over by the first run that does.
// The records are bookkeeping: they are not logged, and they go with the suite's key.
// The entries given here have their placeholders resolved.
#pragma once

#include <string_view>

#include "base/result.h"
#include "common/model/model.h"
#include "common/utils/registry.h"

namespace tolvar::module {

// Below HKLM, native view.
inline constexpr std::string_view kRegistryRecordsKey =
    "SOFTWARE\\Norvane\\Tolvar Stratock\\Written";

// How the writes of this run are recorded.
enum class RecordingMode {
  // Records are kept: each write is recorded as it happens.
  Recording,
  // The environment in place was written by an engine that kept no records: what the entries
  // find there is taken as the suite's, as that engine took it, until the run has written
  // every entry (startRecording then says records are kept from now on).
  TakingOver,
};

// How an uninstall knows what the suite wrote.
enum class RemovalMode {
  // From the records (none at all when the environment is gone already).
  Recorded,
  // An engine that kept no records wrote the environment: a value without a backup whose
  // entry asked for none is taken as the suite's, and so is an emptied key, as that engine
  // took them.
  Unrecorded,
};

// Whether the suite's Setup values hold an installation folder: an environment was written.
Result<bool> environmentWritten();

// The mode of this run's writes; on a machine without an environment the records start now.
Result<RecordingMode> beginRecording();
// Records are kept from now on.
Status startRecording();
// Records what one entry's write did (in TakingOver, also what the entry found there).
Status recordWrite(RecordingMode mode, const model::RegistryEntry& entry,
                   const utils::RegistryWrite& write);

Result<RemovalMode> removalMode();
Result<bool> wasValueWritten(const model::RegistryEntry& entry);
Result<bool> wasKeyCreated(const model::RegistryEntry& entry);
Status forgetValue(const model::RegistryEntry& entry);
Status forgetKey(const model::RegistryEntry& entry);

}  // namespace tolvar::module
