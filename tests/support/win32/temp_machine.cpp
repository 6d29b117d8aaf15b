#include "support/temp_machine.h"

#include <string_view>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace tolvar::testing {
namespace {

using platform::HKEY_ROOT;
using platform::RegView;

void DeleteKeyTree(HKEY_ROOT root, const std::string& path, RegView view) {
  auto key = platform::RegOpenKeyExW(root, path, platform::RegAccess::AllAccess, view);
  if (!key) return;
  if (auto children = platform::RegEnumKeyExW(*key)) {
    // A key that still has subkeys cannot be deleted, so the children go first; their names were
    // listed before any deletion.
    for (const auto& child : *children) DeleteKeyTree(root, path + "\\" + child, view);
  }
  (void)platform::RegDeleteKeyExW(root, path, view);
}

// Services the tests create: the updater and the platform tests' own.
bool TestService(std::string_view name) {
  // Decides which services get terminated and deleted, so a new test service needs a name that
  // matches here.
  return name == "TolvarUpdaterService" || name.starts_with("TolvarTest");
}

void RemoveTestServices() {
  auto services = platform::RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services",
                                          platform::RegAccess::Read, RegView::Native);
  if (!services) return;
  auto names = platform::RegEnumKeyExW(*services);
  if (!names) return;
  auto manager = platform::OpenSCManagerW();
  if (!manager) return;
  for (const auto& name : *names) {
    if (!TestService(name)) continue;
    auto service = platform::OpenServiceW(*manager, name);
    if (!service) continue;
    // A process id of 0 means that the service is not running. A running one is ended first,
    // because Windows keeps a deleted service until it has stopped.
    if (auto status = platform::QueryServiceStatus(*service); status && status->processId != 0) {
      (void)platform::TerminateProcess(status->processId, 1);
    }
    (void)platform::DeleteService(*service);
  }
}

// What the tests leave on the machine, removed so that the next test finds it fresh.
void CleanMachine() {
  RemoveTestServices();
  for (RegView view : {RegView::Native, RegView::Wow32}) {
    DeleteKeyTree(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane", view);
  }
  // The policies of the suite (its trusted release keys).
  DeleteKeyTree(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Policies\\Norvane", RegView::Native);
  DeleteKeyTree(HKEY_ROOT::CURRENT_USER, "Software\\Norvane", RegView::Native);
  if (auto data = platform::SHGetSpecialFolderPathW(platform::kCsidlCommonAppData)) {
    RemoveTree(platform::JoinPath(*data, "Norvane"));
    for (const char* file : {"tolvar-update.journal", "tolvar-update.switches"}) {
      (void)platform::DeleteFileW(platform::JoinPath(*data, file));
    }
  }
  if (auto programs = platform::SHGetSpecialFolderPathW(platform::kCsidlProgramFiles)) {
    RemoveTree(platform::JoinPath(*programs, "Tolvar"));
  }
  (void)platform::DeleteFileW(platform::JoinPath(platform::GetTempPathW(), "stratock-tolvar.lock"));
  platform::ResetMachineCaches();
}

}  // namespace

TempMachine::TempMachine(const platform::MachineSetup& /*setup*/) {
  CleanMachine();
  root_ = MakeTempFolder("tolvar-machine-");
}

TempMachine::~TempMachine() {
  CleanMachine();
  RemoveTree(root_);
}

std::string TempMachine::path(const std::string& relative) const { return platform::JoinPath(root_, relative); }

}  // namespace tolvar::testing
