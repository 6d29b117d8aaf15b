// The Task Scheduler on the Win32 API: the Task Scheduler 2.0 service (ITaskService) in the
// scheduler's root folder. A definition is registered as the same XML document that the
// emulated machine stores, so both backends register exactly one document.
#include <windows.h>
#include <taskschd.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/tasks.h"
#include "platform/win32/com.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

using win32::Bstr;
using win32::ComApartment;
using win32::ComPtr;
using win32::HresultError;
using win32::OsError;

namespace {

// One connection to the local scheduler and its root folder, released when the operation ends.
// The apartment is the caller's and outlives both.
struct Scheduler {
  ComPtr<ITaskService> service;
  ComPtr<ITaskFolder> root;
};

Status Open(const ComApartment& com, Scheduler& scheduler) {
  if (FAILED(com.status())) return HresultError(com.status());
  HRESULT hr = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ITaskService, scheduler.service.putVoid());
  if (FAILED(hr)) return HresultError(hr);
  // The local scheduler with the current user's credentials: no server, user, domain or
  // password.
  VARIANT none;
  ::VariantInit(&none);
  hr = scheduler.service->Connect(none, none, none, none);
  if (FAILED(hr)) return HresultError(hr);
  Bstr root("\\");
  hr = scheduler.service->GetFolder(root.get(), scheduler.root.put());
  if (FAILED(hr)) return HresultError(hr);
  return Ok();
}

// "No such task": a missing folder on the way reads as a missing task, as on the emulated
// machine.
Error NotFoundAware(HRESULT hr) {
  Error error = HresultError(hr);
  if (error.OSCode() == kErrorPathNotFound) return OsError(kErrorFileNotFound);
  return error;
}

Status OpenTask(const std::string& path, const ComApartment& com, Scheduler& scheduler,
                ComPtr<IRegisteredTask>& task) {
  if (!IsValidTaskPath(path)) return OsError(kErrorInvalidName);
  RETURN_IF_ERROR(Open(com, scheduler));
  Bstr name(path);
  HRESULT hr = scheduler.root->GetTask(name.get(), task.put());
  if (FAILED(hr)) return NotFoundAware(hr);
  return Ok();
}

std::string TasksFolderPath() {
  wchar_t system[MAX_PATH + 1] = {};
  ::UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  std::string folder = n == 0 || n > MAX_PATH ? std::string("C:\\Windows\\System32")
                                              : win32::Narrow(std::wstring_view(system, n));
  return JoinPath(folder, "Tasks");
}

}  // namespace

Result<std::string> RegisteredTask::Xml() const {
  ComApartment com;
  Scheduler scheduler;
  ComPtr<IRegisteredTask> task;
  RETURN_IF_ERROR(OpenTask(path_, com, scheduler, task));
  Bstr xml;
  HRESULT hr = task->get_Xml(xml.put());
  if (FAILED(hr)) return HresultError(hr);
  return xml.text();
}

Status RegisteredTask::Stop() const {
  ComApartment com;
  Scheduler scheduler;
  ComPtr<IRegisteredTask> task;
  RETURN_IF_ERROR(OpenTask(path_, com, scheduler, task));
  HRESULT hr = task->Stop(0);
  if (FAILED(hr)) return HresultError(hr);
  return Ok();
}

Result<TaskService> TaskService::Connect() {
  if (GetMachineSetting("task-scheduler") == "unavailable") return OsError(kSchedEServiceNotRunning);
  // Connecting proves that the scheduler answers; every operation connects again for itself.
  ComApartment com;
  Scheduler scheduler;
  RETURN_IF_ERROR(Open(com, scheduler));
  return TaskService(TasksFolderPath());
}

Result<std::string> TaskService::fileOf(const std::string& path) const {
  if (!IsValidTaskPath(path)) return OsError(kErrorInvalidName);
  return JoinPath(folder_, path.substr(1));
}

Result<RegisteredTask> TaskService::RegisterTaskDefinition(const std::string& path,
                                                           const TaskDefinition& definition) const {
  ASSIGN_OR_RETURN(std::string file, fileOf(path));
  ComApartment com;
  Scheduler scheduler;
  RETURN_IF_ERROR(Open(com, scheduler));
  Bstr name(path);
  Bstr xml(TaskDefinitionXml(definition, path));
  // The document names the principal; no user or password is given beside it.
  VARIANT none;
  ::VariantInit(&none);
  ComPtr<IRegisteredTask> task;
  HRESULT hr = scheduler.root->RegisterTask(
      name.get(), xml.get(), TASK_CREATE_OR_UPDATE, none, none,
      static_cast<::TASK_LOGON_TYPE>(definition.principal.logonType), none, task.put());
  if (FAILED(hr)) return HresultError(hr);
  return RegisteredTask(path, file);
}

Result<RegisteredTask> TaskService::GetTask(const std::string& path) const {
  ASSIGN_OR_RETURN(std::string file, fileOf(path));
  ComApartment com;
  Scheduler scheduler;
  ComPtr<IRegisteredTask> task;
  RETURN_IF_ERROR(OpenTask(path, com, scheduler, task));
  return RegisteredTask(path, file);
}

Status TaskService::DeleteTask(const std::string& path) const {
  if (!IsValidTaskPath(path)) return OsError(kErrorInvalidName);
  ComApartment com;
  Scheduler scheduler;
  RETURN_IF_ERROR(Open(com, scheduler));
  Bstr name(path);
  HRESULT hr = scheduler.root->DeleteTask(name.get(), 0);
  if (FAILED(hr)) return NotFoundAware(hr);
  return Ok();
}

}  // namespace tolvar::platform
