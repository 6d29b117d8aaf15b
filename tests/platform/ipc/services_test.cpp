#include "platform/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "helper_process.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace tolvar::platform {
namespace {

using testing::Helper;

// Helper: the running instance of the service named in TOLVAR_IPC_SERVICE. Control 250
// takes 1.5 s to handle; stop ends the service.
int RunService(const std::string& folder) {
  const char* name = std::getenv("TOLVAR_IPC_SERVICE");
  std::atomic<bool> quit = false;
  auto listener = ServiceControlListener::Start(name, [&](DWORD control) {
    testing::AppendLine(folder + "/log", std::to_string(control));
    if (control == 250) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (control == kServiceControlStop) quit = true;
  });
  testing::WriteFacts(folder, listener ? "listening" : listener.error().message());
  if (!listener) return 2;
  for (int i = 0; i < 600 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
const int kServiceHelper = testing::DispatchHelper("service", RunService);

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kServiceHelper;
    name_ = "TolvarTestService" + std::to_string(counter_++);
    auto manager = OpenSCManagerW();
    ASSERT_TRUE(manager.has_value()) << manager.error().message();
    auto created = CreateServiceW(*manager, name_, "Tolvar test service", "/opt/tolvar/svc.exe");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    service_ = *created;
  }
  std::string name_;
  SC_HANDLE_SERVICE service_;
  static inline int counter_ = 0;
};

TEST_F(Services, ServiceIsAKeyWithTheValuesWindowsKeeps) {
  auto key = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + name_,
                           RegAccess::Read, RegView::Native);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(RegQueryValueExW(*key, "ImagePath")->text, "/opt/tolvar/svc.exe");
  EXPECT_EQ(RegQueryValueExW(*key, "DisplayName")->text, "Tolvar test service");
  EXPECT_EQ(RegQueryValueExW(*key, "Start")->number, 2u);
  EXPECT_EQ(RegQueryValueExW(*key, "Type")->number, 0x10u);

  auto manager = *OpenSCManagerW();
  EXPECT_EQ(CreateServiceW(manager, name_, "again", "/x").error().OSCode(), kErrorServiceExists);
  EXPECT_EQ(OpenServiceW(manager, "NoSuchService").error().OSCode(), kErrorServiceDoesNotExist);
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
}

TEST_F(Services, ControlsReachTheServiceInAnotherProcess) {
  auto helper = Helper::Start("service", {{"TOLVAR_IPC_SERVICE", name_}});
  ASSERT_TRUE(helper.has_value());
  ASSERT_EQ(*helper->Ready(), "listening");

  auto status = QueryServiceStatus(service_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->currentState, kServiceRunning);
  EXPECT_EQ(status->processId, helper->Pid());
  // One running instance per service.
  EXPECT_EQ(ServiceControlListener::Start(name_, [](DWORD) {}).error().OSCode(), 1056u);

  ASSERT_TRUE(ControlService(service_, 201).has_value());
  EXPECT_EQ(helper->Log(), std::vector<std::string>{"201"});

  {
    ScopedFakeClock fake;
    auto late = ControlService(service_, 250);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().OSCode(), kErrorServiceRequestTimeout);
    EXPECT_GE(fake.clock().Slept(), std::chrono::seconds(29));
  }
  // With the real clock, a control that takes a while is waited for.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ControlService(service_, 250).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));

  ASSERT_TRUE(ControlService(service_, kServiceControlStop).has_value());
  EXPECT_EQ(*helper->Wait(), 0);
  EXPECT_EQ(QueryServiceStatus(service_)->currentState, kServiceStopped);
  EXPECT_EQ(ControlService(service_, 201).error().OSCode(), kErrorServiceNotActive);
}

TEST_F(Services, KilledServiceCountsAsStopped) {
  auto helper = Helper::Start("service", {{"TOLVAR_IPC_SERVICE", name_}});
  ASSERT_TRUE(helper.has_value());
  ASSERT_EQ(*helper->Ready(), "listening");
  helper->Kill();
  EXPECT_EQ(QueryServiceStatus(service_)->currentState, kServiceStopped);
  EXPECT_EQ(ControlService(service_, 201).error().OSCode(), kErrorServiceNotActive);
}

TEST_F(Services, ManagerUnavailableByMachineSetting) {
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "service-manager", "unavailable").has_value());
  auto manager = OpenSCManagerW();
  ASSERT_TRUE(SetMachineSetting(MachineRoot(), "service-manager", "").has_value());
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error().OSCode(), kErrorServiceUnavailable);
  EXPECT_TRUE(OpenSCManagerW().has_value());
}

}  // namespace
}  // namespace tolvar::platform
