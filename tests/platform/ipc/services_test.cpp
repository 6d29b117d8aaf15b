#include "platform/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/helper_process.h"
#include "support/test_support.h"

namespace tolvar::platform {
namespace {

using testing::Helper;

// Helper: the running instance of the service named in its folder's "service-name", as the
// manager starts it (or in TOLVAR_IPC_SERVICE). Control 250 takes 1.5 s to handle; stop ends
// the service.
int RunService(const std::string& folder) {
  const char* given = std::getenv("TOLVAR_IPC_SERVICE");
  // The file's content is the name as it stands, so it has to be written without a line end.
  const std::string name = given ? given : testing::ReadFile(JoinPath(folder, "service-name"));
  // Set by the control handler while this thread sleeps in the loop below.
  std::atomic<bool> quit = false;
  auto listener = ServiceControlListener::Start(name, [&](DWORD control) {
    // Logged before the control is acted on, so even a slow one appears in the log at once.
    testing::AppendLine(JoinPath(folder, "log"), std::to_string(control));
    if (control == 250) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (control == kServiceControlStop) quit = true;
  });
  // A failed start publishes its error text instead, which then shows in the test's comparison.
  testing::WriteFacts(folder, listener ? fmt::format("listening {}", GetCurrentProcessId())
                                       : listener.error().message());
  if (!listener) return 2;
  // Without a stop control the service ends by itself after about 30 seconds.
  for (int i = 0; i < 600 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
const int kServiceHelper = testing::DispatchHelper("service", RunService);

// Polls for about five seconds and looks once more after the last sleep. The predicate may be
// called some 500 times, so it should only look and change nothing.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Each test registers a service of its own whose program is a copy of this test program.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kServiceHelper;
    // Process number and counter keep names apart between programs and between tests, as in
    // TolvarTestService4242x0.
    name_ = fmt::format("TolvarTestService{}x{}", GetCurrentProcessId(), counter_++);
    binary_ = testing::ServiceHelperCopy("service");
    // Written before the service is created, so a started instance finds its name.
    testing::WriteFile(JoinPath(DirName(binary_), "service-name"), name_);
    auto manager = OpenSCManagerW();
    ASSERT_TRUE(manager.has_value()) << manager.error().message();
    auto created = CreateServiceW(*manager, name_, "Tolvar test service", binary_);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    service_ = *created;
  }

  void TearDown() override {
    auto manager = OpenSCManagerW();
    if (!manager) return;
    // A process number of 0 means that no instance is running. A running one has to end before its
    // program's folder is removed, because Windows does not delete a running executable.
    if (auto status = QueryServiceStatus(service_); status && status->processId != 0) {
      (void)TerminateProcess(status->processId, 1);
    }
    (void)DeleteService(service_);
    tolvar::testing::RemoveTree(DirName(binary_));
  }

  ServiceState State() {
    auto status = QueryServiceStatus(service_);
    return status ? status->currentState : ServiceState{};
  }

  // Has the manager start the service: the helper, ready to take controls.
  Helper StartHelper() {
    // A service started again writes its facts into the same folder: the last instance's
    // facts must not pass for the new one's.
    (void)DeleteFileW(JoinPath(DirName(binary_), "facts"));
    Status started = StartServiceW(service_);
    EXPECT_TRUE(started.has_value()) << started.error().message();
    EXPECT_TRUE(WaitUntil([&] { return State() == kServiceRunning; })) << State();
    auto status = QueryServiceStatus(service_);
    EXPECT_TRUE(status.has_value());
    Helper helper = Helper::Adopt(status ? status->processId : 0, DirName(binary_));
    auto facts = helper.Ready();
    EXPECT_TRUE(facts.has_value()) << facts.error().message();
    EXPECT_EQ(facts.value_or(""), fmt::format("listening {}", status ? status->processId : 0));
    return helper;
  }

  std::string name_;
  std::string binary_;
  SC_HANDLE_SERVICE service_;
  // Static because the test framework builds a new fixture object for each test.
  static inline int counter_ = 0;
};

TEST_F(Services, ServiceIsAKeyWithTheValuesWindowsKeeps) {
  auto key = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + name_,
                           RegAccess::Read, RegView::Native);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(RegQueryValueExW(*key, "ImagePath")->text, tolvar::testing::ServiceImagePath(binary_));
  EXPECT_EQ(RegQueryValueExW(*key, "DisplayName")->text, "Tolvar test service");
  // A start value of 2 means automatic start, and type 0x10 a service in a process of its own.
  EXPECT_EQ(RegQueryValueExW(*key, "Start")->number, 2u);
  EXPECT_EQ(RegQueryValueExW(*key, "Type")->number, 0x10u);

  auto manager = *OpenSCManagerW();
  EXPECT_EQ(CreateServiceW(manager, name_, "again", binary_).error().OSCode(), kErrorServiceExists);
  EXPECT_EQ(OpenServiceW(manager, "NoSuchService").error().OSCode(), kErrorServiceDoesNotExist);
  // The name becomes part of a registry path, where a backslash would lead to another key. It is
  // refused as a bad name and not merely reported as unknown.
  EXPECT_EQ(OpenServiceW(manager, name_ + "\\..\\Other").error().OSCode(), kErrorInvalidName);
  auto status = QueryServiceStatus(*OpenServiceW(manager, name_));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->currentState, kServiceStopped);
  EXPECT_EQ(status->processId, 0u);
  EXPECT_EQ(ControlService(service_, 201).error().OSCode(), kErrorServiceNotActive);

  ASSERT_TRUE(DeleteService(service_).has_value());
  EXPECT_EQ(OpenServiceW(manager, name_).error().OSCode(), kErrorServiceDoesNotExist);
  EXPECT_EQ(ServiceControlListener::Start(name_, [](DWORD) {}).error().OSCode(),
            kErrorServiceDoesNotExist);
  // The handle from before the deletion does not keep the service usable.
  EXPECT_EQ(StartServiceW(service_).error().OSCode(), kErrorServiceDoesNotExist);
}

TEST_F(Services, ControlsReachTheServiceTheManagerStarted) {
  Helper helper = StartHelper();
  // One running instance per service.
  EXPECT_EQ(StartServiceW(service_).error().OSCode(), kErrorServiceAlreadyRunning);
  EXPECT_EQ(ServiceControlListener::Start(name_, [](DWORD) {}).error().OSCode(),
            tolvar::testing::SecondServiceInstanceError());

  ASSERT_TRUE(ControlService(service_, 201).has_value());
  // Read without waiting: the control call returns after the handler has run, so the line must be
  // there already.
  EXPECT_EQ(helper.Log(), std::vector<std::string>{"201"});

  // A control that takes a while is waited for.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ControlService(service_, 250).has_value());
  // The handler takes 1500 ms, which leaves 100 ms of tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));

  ASSERT_TRUE(ControlService(service_, kServiceControlStop).has_value());
  EXPECT_TRUE(helper.Wait().has_value());
  // The manager may notice the end of the process a little later than this test does, so the state
  // is polled.
  EXPECT_TRUE(WaitUntil([&] { return State() == kServiceStopped; })) << State();
  EXPECT_EQ(QueryServiceStatus(service_)->processId, 0u);
  EXPECT_EQ(ControlService(service_, 201).error().OSCode(), kErrorServiceNotActive);
}

TEST_F(Services, KilledServiceCountsAsStopped) {
  Helper helper = StartHelper();
  // Ends the process without a stop control, so the manager has to find out by itself.
  helper.Kill();
  const bool stopped = WaitUntil([&] { return State() == kServiceStopped; });
  if (!stopped && tolvar::testing::RunningUnderWine()) {
    GTEST_SKIP() << "[ WINE     ] its service manager does not notice that a "
                    "killed service has ended (state " << State() << ")";
  }
  EXPECT_TRUE(stopped) << State();
  auto control = ControlService(service_, 201);
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().OSCode(), kErrorServiceNotActive);
  // And it can be started again.
  Helper again = StartHelper();
  // The fresh instance must take controls like the first one.
  ASSERT_TRUE(ControlService(service_, kServiceControlStop).has_value());
  EXPECT_TRUE(again.Wait().has_value());
}

TEST_F(Services, ManagerUnavailableByMachineSetting) {
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "service-manager", "unavailable").has_value());
  auto manager = OpenSCManagerW();
  // Reset before the checks, since a failed ASSERT leaves the test at once and would keep the
  // manager unavailable for TearDown and later tests.
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "service-manager", "").has_value());
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error().OSCode(), kErrorServiceUnavailable);
  EXPECT_TRUE(OpenSCManagerW().has_value());
}

}  // namespace
}  // namespace tolvar::platform
