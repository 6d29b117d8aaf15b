// The --terminate value: "moduleID1:state1;moduleID2:state2;...", as the terminate mode reads
// it and applies it to the legacy installations found on the machine.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/legacy/legacy.h"
#include "common/module/running.h"
#include "fuzz/targets.h"

namespace tolvar::fuzz {
namespace {

// Two legacy installations with their migration records, as a machine may hold them.
std::vector<legacy::LegacyModule> Installed() {
  // Between them the three records start in all three states, so the checks cover keeping and
  // overwriting each one.
  legacy::LegacyModule ledger;
  ledger.ModuleID = legacy::kLedgerID;
  ledger.InstallDir = "C:/Program Files (x86)/Norvane/Ledger";
  ledger.Licenses = {{"L-100", std::string(legacy::kLicenseDetected)},
                     {"L-101", std::string(legacy::kLicenseIgnored)}};
  legacy::LegacyModule wages;
  wages.ModuleID = legacy::kWagesID;
  wages.InstallDir = "C:/Program Files (x86)/Norvane/Wages";
  wages.Licenses = {{"W-7", std::string(legacy::kLicenseMigrated)}};
  return {ledger, wages};
}

bool KnownState(const std::string& state) {
  return state == legacy::kLicenseDetected || state == legacy::kLicenseMigrated ||
         state == legacy::kLicenseIgnored;
}

}  // namespace

// Refused text returns 0 before any installation is touched. Accepted text must hold known states
// only, and applying it must change nothing but the states of the modules it names.
int FuzzTermination(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto states = module::extractModulesToTerminate(text);
  if (!states) return 0;
  for (const auto& [moduleID, state] : *states) {
    if (!KnownState(state)) Fail(fmt::format("state {} for {} is none of the three", state, moduleID));
  }

  const std::vector<legacy::LegacyModule> before = Installed();
  // The result is compared with `before` index by index, so the order of installations and of
  // their records must survive too.
  const std::vector<legacy::LegacyModule> after = legacy::ChangeLegacyLicensesState(before, *states);
  if (after.size() != before.size()) Fail("the change added or lost an installation");
  for (size_t i = 0; i < before.size(); ++i) {
    // The record counts must match before the loop below, which indexes the changed records by the
    // old count.
    if (after[i].ModuleID != before[i].ModuleID || after[i].Licenses.size() != before[i].Licenses.size()) {
      Fail("the change altered an installation besides its states");
    }
    auto named = states->find(before[i].ModuleID);
    for (size_t k = 0; k < before[i].Licenses.size(); ++k) {
      const legacy::LegacyLicense& license = after[i].Licenses[k];
      if (license.LicenseID != before[i].Licenses[k].LicenseID) Fail("a record changed identifier");
      // A named module gives its one state to all its records; an unnamed one keeps what each
      // record had. If only the Ledger identifier is named, with the migrated state, L-100 and
      // L-101 must both become migrated while W-7 stays as it was.
      const std::string& expected =
          named == states->end() ? before[i].Licenses[k].State : named->second;
      if (license.State != expected) {
        Fail(fmt::format("record {} of {} is {} instead of {}", license.LicenseID,
                         before[i].ModuleID, license.State, expected));
      }
    }
  }
  return 1;
}

}  // namespace tolvar::fuzz
