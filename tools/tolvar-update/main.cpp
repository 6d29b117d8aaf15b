// tolvar-update.exe: a stand-in for the suite's updater service, for tests.
//
//   tolvar-update.exe WORD...    WORD: install, start, stop, uninstall (several in one run)
//
// "install" registers the service TolvarUpdaterService with this program as its binary;
// "start" has the service control manager start it (the manager runs this program with the
// word "service": service mode) and waits until the service runs;
// "stop" asks the running service to stop (SERVICE_CONTROL_STOP) and waits for its end;
// "uninstall" stops it and deletes the service. In service mode the program ends on the
// stop control or on the custom control code 201. Exit code 0 on success, 1 on failure.
//
// Every word asked, and every control code the service receives, is appended with the
// time to the journal <ProgramData>/tolvar-update.journal of the machine. Behaviour for tests
// comes from <ProgramData>/tolvar-update.switches, one switch a line:
//   hang WORD          on WORD, journal "hang WORD" and wait (at most 10 minutes)
//   exit WORD CODE     on WORD, exit at once with CODE
//   ignore-controls    the running service drops its control channel and keeps running,
//                      so control codes no longer reach it (checked every 100 ms)
//   hang-controls      the service journals control codes but never finishes handling them
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/result.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/system.h"

namespace tolvar::update {
namespace {

using namespace std::chrono_literals;
namespace platform = tolvar::platform;

constexpr const char* kServiceName = "TolvarUpdaterService";
constexpr const char* kDisplayName = "Tolvar Updater Service";
constexpr platform::DWORD kCustomStopCode = 201;
constexpr auto kStartWait = 10s;
constexpr auto kStopWait = 20s;
constexpr auto kHangLimit = 10min;

std::string DataFile(const char* name) {
  auto folder = platform::SHGetSpecialFolderPathW(platform::kCsidlCommonAppData);
  if (!folder) return {};
  (void)platform::CreateDirectories(*folder);
  return platform::JoinPath(*folder, name);
}

// The whole content of a small file, empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  auto file = platform::File::Open(path, platform::kOpenReadOnly);
  if (!file) return {};
  std::string content;
  uint8_t buffer[4096];
  for (;;) {
    auto n = file->Read(buffer);
    if (!n || *n == 0) break;
    content.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return content;
}

void Journal(const std::string& entry) {
  const std::string path = DataFile("tolvar-update.journal");
  if (path.empty()) return;
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  // One short write in append mode, so lines of concurrent runs do not mix.
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z {} {}\n",
                                 std::chrono::floor<std::chrono::seconds>(now), ms.count(),
                                 platform::GetCurrentProcessId(), entry);
  auto file = platform::File::Open(path, platform::kOpenWriteOnly | platform::kOpenCreate |
                                             platform::kOpenAppend);
  if (file) (void)file->Write(line);
}

struct Switches {
  std::vector<std::string> hang;
  std::vector<std::pair<std::string, int>> exit;
  bool ignoreControls = false;
  bool hangControls = false;
};

Switches ReadSwitches() {
  Switches switches;
  std::istringstream file(ReadSmallFile(DataFile("tolvar-update.switches")));
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name, word;
    fields >> name >> word;
    if (name == "hang") {
      switches.hang.push_back(word);
    } else if (name == "exit") {
      int code = 1;
      fields >> code;
      switches.exit.emplace_back(word, code);
    } else if (name == "ignore-controls") {
      switches.ignoreControls = true;
    } else if (name == "hang-controls") {
      switches.hangControls = true;
    }
  }
  return switches;
}

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The service's state, or "stopped" when it cannot be asked.
platform::ServiceStatus QueryStatus(const platform::SC_HANDLE_SERVICE& service) {
  auto status = platform::QueryServiceStatus(service);
  return status ? *status : platform::ServiceStatus{};
}

// Runs `action` with the opened service; `missing` decides the outcome when it does not exist.
template <typename Action>
Status WithService(Action action, Status missing) {
  ASSIGN_OR_RETURN(auto manager, platform::OpenSCManagerW());
  auto service = platform::OpenServiceW(manager, kServiceName);
  if (!service) {
    (void)platform::CloseServiceHandle(manager);
    if (service.error().OSCode() == platform::kErrorServiceDoesNotExist) return missing;
    return service.error();
  }
  Status status = action(manager, *service);
  (void)platform::CloseServiceHandle(*service);
  (void)platform::CloseServiceHandle(manager);
  return status;
}

Status Install() {
  ASSIGN_OR_RETURN(auto self, platform::GetModuleFileNameW());
  ASSIGN_OR_RETURN(auto manager, platform::OpenSCManagerW());
  auto created = platform::CreateServiceW(manager, kServiceName, kDisplayName, self);
  if (!created && created.error().OSCode() == platform::kErrorServiceExists) {
    // Registered by an earlier series: point it at this binary unless it runs.
    auto service = platform::OpenServiceW(manager, kServiceName);
    if (service && QueryStatus(*service).currentState == platform::kServiceStopped) {
      (void)platform::DeleteService(*service);
      (void)platform::CloseServiceHandle(*service);
      created = platform::CreateServiceW(manager, kServiceName, kDisplayName, self);
    } else {
      if (service) (void)platform::CloseServiceHandle(*service);
      created = service;
    }
  }
  if (created) (void)platform::CloseServiceHandle(*created);
  (void)platform::CloseServiceHandle(manager);
  if (!created) return created.error();
  return Ok();
}

Status Start() {
  return WithService(
      [](const platform::SC_HANDLE_MANAGER&, const platform::SC_HANDLE_SERVICE& service) -> Status {
        if (QueryStatus(service).currentState == platform::kServiceRunning) return Ok();
        Status started = platform::StartServiceW(service);
        if (!started && started.error().OSCode() != platform::kErrorServiceAlreadyRunning) {
          return Wrapf(started.error(), "the service did not start: {}", started.error());
        }
        // The manager may answer while the service is still starting.
        bool running = WaitUntil(
            [&] {
              auto state = QueryStatus(service).currentState;
              return state == platform::kServiceRunning || state == platform::kServiceStopped;
            },
            kStartWait);
        if (!running || QueryStatus(service).currentState != platform::kServiceRunning) {
          return Error("the service did not start");
        }
        return Ok();
      },
      Error("the service is not installed"));
}

Status Stop() {
  return WithService(
      [](const platform::SC_HANDLE_MANAGER&, const platform::SC_HANDLE_SERVICE& service) -> Status {
        auto status = QueryStatus(service);
        if (status.currentState == platform::kServiceStopped) return Ok();
        Status sent = platform::ControlService(service, platform::kServiceControlStop);
        if (!sent && sent.error().OSCode() != platform::kErrorServiceNotActive) return sent;
        bool ended = WaitUntil(
            [&] {
              return QueryStatus(service).currentState == platform::kServiceStopped &&
                     (status.processId == 0 || !platform::ProcessExists(status.processId));
            },
            kStopWait);
        if (!ended) return Error("the service did not stop");
        return Ok();
      },
      Ok());
}

Status Uninstall() {
  RETURN_IF_ERROR(Stop());
  return WithService(
      [](const platform::SC_HANDLE_MANAGER&, const platform::SC_HANDLE_SERVICE& service) {
        return platform::DeleteService(service);
      },
      Ok());
}

// Service mode: the running instance of the service until a stop or the custom code.
int RunService(const Switches& switches) {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  const bool hangControls = switches.hangControls;
  auto listener = platform::ServiceControlListener::Start(kServiceName, [&](platform::DWORD control) {
    if (hangControls) {
      Journal(fmt::format("control {} hangs", control));
      // Never finishes: the sender's wait runs out.
      std::this_thread::sleep_for(kHangLimit);
      return;
    }
    Journal(fmt::format("control {}", control));
    if (control == platform::kServiceControlStop || control == kCustomStopCode) {
      std::lock_guard lock(mutex);
      stop = true;
      changed.notify_all();
    }
  });
  if (!listener) {
    std::cerr << "cannot run the service: " << listener.error().message() << "\n";
    return 1;
  }
  Journal("service running");
  const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  std::unique_lock lock(mutex);
  while (!stop) {
    if (changed.wait_for(lock, 100ms, [&] { return stop; })) break;
    if (std::chrono::steady_clock::now() > giveUp) return 1;
    if (*listener && ReadSwitches().ignoreControls) {
      // Deaf from now on: the manager sees the service as gone while its process runs on.
      lock.unlock();
      listener->reset();
      Journal("controls ignored");
      lock.lock();
    }
  }
  lock.unlock();
  // Leave the listener time to answer the control that stopped us.
  std::this_thread::sleep_for(100ms);
  Journal("service stopped");
  listener->reset();
  return 0;
}

int Run(const std::vector<std::string>& words) {
  Switches switches = ReadSwitches();
  if (words.size() == 1 && words[0] == "service") return RunService(switches);
  if (words.empty()) {
    std::cerr << "usage: tolvar-update.exe install|start|stop|uninstall...\n";
    return 1;
  }
  for (const auto& word : words) {
    Journal(word);
    for (const auto& [target, code] : switches.exit) {
      if (target == word) return code;
    }
    for (const auto& target : switches.hang) {
      if (target != word) continue;
      Journal("hang " + word);
      std::this_thread::sleep_for(kHangLimit);
      return 1;
    }
    Status status;
    if (word == "install") {
      status = Install();
    } else if (word == "start") {
      status = Start();
    } else if (word == "stop") {
      status = Stop();
    } else if (word == "uninstall") {
      status = Uninstall();
    } else {
      status = Errorf("unknown command {}", word);
    }
    if (!status) {
      std::cerr << word << ": " << status.error().message() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace tolvar::update

int main(int argc, char** argv) {
  std::vector<std::string> words = tolvar::platform::GetCommandLineArguments(argc, argv);
  words.erase(words.begin());
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
    std::cout << "usage: tolvar-update.exe install|start|stop|uninstall...\n"
                 "A stand-in for the updater service, for tests.\n";
    return 0;
  }
  return tolvar::update::Run(words);
}
