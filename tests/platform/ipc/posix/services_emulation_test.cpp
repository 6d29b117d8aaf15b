// The emulated manager's own time limit follows the process clock.
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "platform/services.h"
#include "support/helper_process.h"

namespace tolvar::platform {
namespace {

TEST(ServicesEmulation, ControlNotAnsweredWithinThirtySecondsGives1053) {
  const std::string name = "TolvarTestServiceClock";
  auto manager = OpenSCManagerW();
  ASSERT_TRUE(manager.has_value());
  auto service = CreateServiceW(*manager, name, "Tolvar test service", "/opt/tolvar/svc.exe");
  ASSERT_TRUE(service.has_value()) << service.error().message();
  // The emulation lets any process of the machine be the running instance.
  auto helper = testing::Helper::Start("service", {{"TOLVAR_IPC_SERVICE", name}});
  ASSERT_TRUE(helper.has_value());
  ASSERT_TRUE(helper->Ready().value_or("").starts_with("listening"));
  {
    ScopedFakeClock fake;
    auto late = ControlService(*service, 250);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().OSCode(), kErrorServiceRequestTimeout);
    EXPECT_GE(fake.clock().Slept(), std::chrono::seconds(29));
  }
  ASSERT_TRUE(ControlService(*service, kServiceControlStop).has_value());
  EXPECT_EQ(*helper->Wait(), 0);
  EXPECT_TRUE(DeleteService(*service).has_value());
}

}  // namespace
}  // namespace tolvar::platform
