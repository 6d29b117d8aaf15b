#include "common/utils/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "common/utils/processes.h"
#include "support/machine_test.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/system.h"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A virtual clock that lets no time pass until the hanging run of the stand-in has really
// begun: otherwise the time limit runs out before that run exists, and the kill that follows
// cannot find it.
class ClockAfterTheHang : public FakeClock {
 public:
  // The clock registers a raw pointer to itself, so it has to stay alive for the whole call under
  // test; the destructor withdraws the pointer.
  explicit ClockAfterTheHang(std::function<bool()> hanging) : hanging_(std::move(hanging)) {
    SetClock(this);
  }
  ~ClockAfterTheHang() override { SetClock(nullptr); }
  // Only the first sleep is held back in real time. It is let through after 10 s even if no hang
  // was seen, so a run that fails to hang ends in failed expectations instead of a blocked test.
  void SleepFor(Duration duration) override {
    if (!begun_) {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!hanging_() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      begun_ = true;
    }
    FakeClock::SleepFor(duration);
  }

 private:
  std::function<bool()> hanging_;
  std::atomic<bool> begun_{false};
};

// The name is not among the arguments given to the executable, so it has to equal the name under
// which the executable registers itself.
constexpr const char* kService = "TolvarUpdaterService";

// Gives each test its own copy of the executable, its own log and helpers that look at the service
// from outside. The helpers find processes by the file name in exe_, so that field decides what is
// counted and killed.
class ServicesTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so the failure has to be
    // checked here before root_ is used.
    if (HasFatalFailure()) return;
    // A name of this test process's own, so that killing "its" processes cannot reach
    // the stand-ins of other test runs on this host.
    UseExecutable("tolvar-update-" + std::to_string(platform::GetCurrentProcessId()) + ".exe");
    logger_ = Logger::FileLogger(platform::JoinPath(root_, "setup.log"));
  }

  void TearDown() override {
    (void)killService(exe_);
    // The processes must be gone before the base class removes the folder that holds their
    // executable.
    WaitForNoCopies();
    MachineTest::TearDown();
  }

  void UseExecutable(const std::string& name) {
    std::string folder = platform::JoinPath(root_, "Program Files/Tolvar/S1/stratock");
    std::filesystem::create_directories(folder);
    exe_ = platform::JoinPath(folder, name);
    std::filesystem::copy_file(TOLVAR_UPDATE_EXE, exe_,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Creates the folder on demand, so switches can be written before the executable has run for the
  // first time.
  std::string DataPath(const char* name) {
    auto folder = platform::SHGetSpecialFolderPathW(platform::kCsidlCommonAppData);
    EXPECT_TRUE(folder);
    std::filesystem::create_directories(*folder);
    return platform::JoinPath(*folder, name);
  }
  // Replaces the whole file, so a switch that is to stay on must be repeated in each call, and an
  // empty text turns all of them off. The temporary stream closes at the end of the statement, so
  // the text is written out before the next launch.
  void SetSwitches(const std::string& text) {
    std::ofstream(DataPath("tolvar-update.switches")) << text;
  }
  std::string Journal() { return ReadAll(DataPath("tolvar-update.journal")); }
  // Counts the lines instead of looking for one, because the journal may still hold hangs from
  // earlier runs in the same test.
  int HangsOnStop() {
    std::string journal = Journal();
    int count = 0;
    for (size_t at = journal.find(" hang stop\n"); at != std::string::npos;
         at = journal.find(" hang stop\n", at + 1)) {
      ++count;
    }
    return count;
  }
  // A clock for a call whose "stop" run hangs: time passes once that run hangs.
  std::unique_ptr<ClockAfterTheHang> ClockForHangingStop() {
    // Must be read before the call that launches the run. With one hang left from an earlier case,
    // before is 1 and the clock waits until the count reaches 2.
    int before = HangsOnStop();
    return std::make_unique<ClockAfterTheHang>([this, before] { return HangsOnStop() > before; });
  }
  std::string Log() { return ReadAll(logger_.path()); }

  // The service's state; 0 when it does not exist.
  platform::DWORD State() {
    // A manager that cannot be opened and a failed query also give 0. Windows numbers its service
    // states from 1, so 0 cannot be mistaken for one of them.
    auto manager = platform::OpenSCManagerW();
    if (!manager) return 0;
    auto service = platform::OpenServiceW(*manager, kService);
    if (!service) return 0;
    auto status = platform::QueryServiceStatus(*service);
    (void)platform::CloseServiceHandle(*service);
    (void)platform::CloseServiceHandle(*manager);
    return status ? static_cast<platform::DWORD>(status->currentState) : 0;
  }

  // Live processes of the stand-in copy.
  int Copies() {
    auto list = ps::processes();
    // A failed listing gives -1, so that waiting for 0 copies does not take it for success.
    if (!list) return -1;
    int count = 0;
    std::string name = platform::BaseName(exe_);
    for (const auto& p : *list) {
      // The name must be equal here, not just contained. The second check leaves out a process
      // that ended after the list was taken.
      if (p->Executable() == name && platform::ProcessExists(static_cast<platform::DWORD>(p->Pid()))) {
        ++count;
      }
    }
    return count;
  }

  // Killed processes disappear once their parent has collected them.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // Uses the steady clock directly, so a virtual clock neither shortens nor stretches the wait.
    // The condition is tested before the deadline, so it is tried at least once.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void WaitForNoCopies() { EXPECT_TRUE(WaitFor([&] { return Copies() == 0; })); }

  void InstallAndStart() {
    Status started = launchService(token_, logger_, exe_, {"install", "start"});
    ASSERT_TRUE(started) << started.error().message();
    // There is no wait here: "start" is expected to return only once the service runs.
    ASSERT_EQ(State(), platform::kServiceRunning);
  }

  // Public for the case tables' lambdas.
 public:
  // No test cancels this token, so the calls end by success, error or time limit alone.
  CancellationToken token_;
  // Hides the logger of the base class. Lines go to setup.log, so read them with Log(); LogLines()
  // of the base reads another file.
  Logger logger_;
  std::string exe_;
};

TEST_F(ServicesTest, ServiceAnsweringInTimeIsStoppedRestartedAndUninstalledWithoutForce) {
  InstallAndStart();
  EXPECT_THAT(Journal(), HasSubstr(" install\n"));
  // The service journals once its control channel is up, just after "start" saw it run.
  EXPECT_TRUE(WaitFor([&] { return Journal().find(" service running\n") != std::string::npos; }));

  Status stopped = stopOrKillService(token_, kService, exe_, 201, logger_);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // The stop call may return before the service has reported its final state, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return State() == platform::kServiceStopped; })) << State();
  // Control 1 is the ordinary Windows stop request, as opposed to the custom code 201 passed in
  // the call.
  EXPECT_THAT(Journal(), HasSubstr(" control 1\n"));

  Status restarted = RestartService(token_, kService, exe_, 201, logger_);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(State(), platform::kServiceRunning);

  // The service is running again at this point, so uninstalling has to stop it as well as remove
  // its registration.
  Status uninstalled = UninstallService(token_, kService, exe_, 201, logger_);
  ASSERT_TRUE(uninstalled) << uninstalled.error().message();
  EXPECT_EQ(State(), 0u);
  WaitForNoCopies();

  // The code 201 was passed to all three calls, so these checks show that it is held back while
  // the service answers in time.
  EXPECT_THAT(Log(), Not(HasSubstr("timeout reached")));
  EXPECT_THAT(Log(), Not(HasSubstr("kill")));
  EXPECT_THAT(Journal(), Not(HasSubstr("control 201")));
}

TEST_F(ServicesTest, ExitCodeOfTheExecutableIsTheError) {
  Status installed = launchService(token_, logger_, exe_, {"install"});
  ASSERT_TRUE(installed) << installed.error().message();
  SetSwitches("exit uninstall 3\n");
  Status status = UninstallService(token_, kService, exe_, 201, logger_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "exit code is 3");
  // The service was installed but not started, so "stopped" means that its registration survived
  // the failed uninstall.
  EXPECT_TRUE(WaitFor([&] { return State() == platform::kServiceStopped; })) << State();
}

// Two ways lead past the custom command: a code of 0, or an empty service name even though the
// code is 201. Both go from the time limit straight to the kill.
TEST_F(ServicesTest, HangingRunGetsItsLimitThenTheKillWhenNoCodeIsToBeSent) {
  struct Case {
    std::function<Status(ServicesTest&)> call;
    std::chrono::seconds limit;
    std::string line;
  };
  const Case cases[] = {
      {[](ServicesTest& t) { return stopOrKillService(t.token_, kService, t.exe_, 0, t.logger_); },
       10s, "cannot stop service, timeout reached"},
      {[](ServicesTest& t) { return RestartService(t.token_, "", t.exe_, 201, t.logger_); },
       20s, "cannot restart service, timeout reached"},
  };
  for (const auto& c : cases) {
    // Lifts the hang of the previous case, so that the service can be installed and started
    // normally again.
    SetSwitches("");
    InstallAndStart();
    SetSwitches("hang stop\n");
    // Empties the log between cases; otherwise lines of the first case could satisfy the checks of
    // the second.
    std::ofstream(logger_.path(), std::ios::trunc).close();
    Status status;
    {
      auto clock = ClockForHangingStop();
      status = c.call(*this);
      // The clock is new for each case, so Slept() covers this call alone. For the 10 s limit,
      // totals from 10 s up to but not including 11 s pass, which leaves room for polling steps.
      EXPECT_GE(clock->Slept(), c.limit);
      EXPECT_LT(clock->Slept(), c.limit + 1s);
    }
    // A timed-out run is not an error to the caller as long as the kill that follows succeeds.
    ASSERT_TRUE(status) << c.line << ": " << status.error().message();
    std::string log = Log();
    EXPECT_THAT(log, HasSubstr(c.line + "\r\n"));
    EXPECT_THAT(log, Not(HasSubstr("custom kill command")));
    EXPECT_THAT(log, HasSubstr("trying to manually kill the service\r\n"));
    WaitForNoCopies();
    EXPECT_TRUE(WaitFor([&] { return State() == platform::kServiceStopped; })) << State();
  }
}

TEST_F(ServicesTest, AnsweredCustomCodeEndsTheEscalation) {
  InstallAndStart();
  SetSwitches("hang stop\n");
  Status status;
  {
    auto clock = ClockForHangingStop();
    status = stopOrKillService(token_, kService, exe_, 201, logger_);
  }
  ASSERT_TRUE(status) << status.error().message();
  std::string log = Log();
  // The order matters here: the custom command may be sent only after the normal stop has used up
  // its time.
  EXPECT_LT(log.find("cannot stop service, timeout reached\r\n"),
            log.find("trying to send custom kill command\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("trying to manually kill the service")));
  EXPECT_THAT(Journal(), HasSubstr(" control 201\n"));
  EXPECT_TRUE(WaitFor([&] { return State() == platform::kServiceStopped; }));
  EXPECT_TRUE(WaitFor([&] { return Journal().find(" service stopped\n") != std::string::npos; }));
  // The timed-out run goes on hanging: nothing was killed.
  EXPECT_TRUE(WaitFor([&] { return Journal().find(" hang stop\n") != std::string::npos; }));
  // The service process and the hanging stop run were both alive; the service ended by itself, so
  // one copy remains. TearDown kills it.
  EXPECT_TRUE(WaitFor([&] { return Copies() == 1; })) << Copies();
}

TEST_F(ServicesTest, UnansweredCustomCodeLeadsToTheKill) {
  SetSwitches("hang-controls\n");
  InstallAndStart();
  // hang-controls is repeated because this call replaces the file written before the start.
  SetSwitches("hang stop\nhang-controls\n");
  Status status;
  {
    auto clock = ClockForHangingStop();
    status = stopOrKillService(token_, kService, exe_, 201, logger_);
  }
  ASSERT_TRUE(status) << status.error().message();
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("trying to send custom kill command\r\n"));
  EXPECT_THAT(log, HasSubstr("cannot send custom kill command: could not send command 201 to service: "));
  EXPECT_THAT(log, HasSubstr("trying to manually kill the service\r\n"));
  WaitForNoCopies();
  EXPECT_TRUE(WaitFor([&] { return State() == platform::kServiceStopped; })) << State();
}

TEST_F(ServicesTest, RealClockEscalationKillsEveryProcessNamedLikeTheExecutable) {
  // Uses the plain name instead of one with a process id. Copies of other tests stay out of reach
  // of the kill: "tolvar-update-4711.exe" does not contain "tolvar-update.exe".
  UseExecutable("tolvar-update.exe");
  InstallAndStart();
  SetSwitches("hang stop\nignore-controls\n");
  auto start = std::chrono::steady_clock::now();
  Status status = stopOrKillService(token_, kService, exe_, 201, logger_);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status) << status.error().message();
  // Only a lower bound is checked, since the kill and the custom command add real time of their
  // own.
  EXPECT_GE(elapsed, 10s);
  std::string log = Log();
  EXPECT_LT(log.find("cannot stop service, timeout reached"), log.find("trying to send custom kill command"));
  EXPECT_LT(log.find("trying to send custom kill command"), log.find("trying to manually kill the service"));
  EXPECT_THAT(Journal(), HasSubstr(" hang stop\n"));
  EXPECT_THAT(Journal(), HasSubstr(" controls ignored\n"));
  EXPECT_THAT(Log(), HasSubstr("cannot send custom kill command: could not send command 201 to service: "));
  WaitForNoCopies();
}

TEST_F(ServicesTest, CustomCommandErrors) {
  Status missing = executeServiceCommand(kService, 201);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "service TolvarUpdaterService does not exist");

  Status installed = launchService(token_, logger_, exe_, {"install"});
  ASSERT_TRUE(installed) << installed.error().message();
  // The service exists but does not run, so the code cannot be delivered. Only the start of the
  // message is compared, because the rest is the reason given by the system.
  Status idle = executeServiceCommand(kService, 201);
  ASSERT_FALSE(idle);
  EXPECT_THAT(idle.error().message(), ::testing::StartsWith("could not send command 201 to service: "));

  Status launched = launchService(token_, logger_, platform::JoinPath(root_, "missing.exe"), {"stop"});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().OSCode(), platform::kErrorFileNotFound);
}

// A virtual clock that runs as the real one until the hanging run of the stand-in has begun,
// and lets the time limit pass at once from then on.
class ClockOnceHanging : public FakeClock {
 public:
  explicit ClockOnceHanging(std::function<bool()> hanging) : hanging_(std::move(hanging)) {
    SetClock(this);
  }
  ~ClockOnceHanging() override { SetClock(nullptr); }
  void SleepFor(Duration duration) override {
    if (!hanging_()) std::this_thread::sleep_for(duration);
    FakeClock::SleepFor(duration);
  }

 private:
  std::function<bool()> hanging_;
};

// The executable's "uninstall" that hangs gets the stop's limit; the registration is then
// removed through the service manager, which also ends the hanging run. Without a
// registration there is nothing to remove.
TEST_F(ServicesTest, HangingUninstallIsBoundedAndTheManagerRemovesTheRegistration) {
  InstallAndStart();
  SetSwitches("hang uninstall\n");
  Status status;
  {
    ClockOnceHanging clock([&] { return Journal().find(" hang uninstall\n") != std::string::npos; });
    status = UninstallService(token_, kService, exe_, 201, logger_);
    EXPECT_GE(clock.Slept(), 10s);
    EXPECT_LT(clock.Slept(), 12s);
  }
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrorKind::TaskTimeout)) << status.error().message();
  EXPECT_THAT(Log(), HasSubstr("cannot uninstall service, timeout reached\r\n"));
  EXPECT_EQ(State(), platform::kServiceStopped);
  EXPECT_EQ(Copies(), 1);

  ASSERT_TRUE(IsServiceRegistered(kService).value_or(false));
  Status removed = RemoveServiceRegistration(kService, exe_, logger_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(State(), 0u);
  EXPECT_FALSE(IsServiceRegistered(kService).value_or(true));
  WaitForNoCopies();
  EXPECT_THAT(Log(), HasSubstr("service TolvarUpdaterService removed through the service manager"));

  Status again = RemoveServiceRegistration(kService, exe_, logger_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(Log(), HasSubstr("service TolvarUpdaterService is not registered"));
}

// The file name of the executable must occur somewhere in the process name, once accents are
// dropped; case still counts. An empty name to look for would be contained in any process name, so
// it has to be refused explicitly.
TEST(ServiceProcessNameTest, MatchesByContainedNameWithoutAccents) {
  struct Case {
    std::string process;
    std::string executable;
    bool matches;
  };
  const Case cases[] = {
      {"tolvar-update.exe", "/p/S2/stratock/tolvar-update.exe", true},
      {"old-tolvar-update.exe", "/p/tolvar-update.exe", true},
      {"tolv\u00e0r-update.exe", "/p/tolvar-update.exe", true},
      {"Tolvar-Update.exe", "/p/tolvar-update.exe", false},
      {"tolvar-boot.exe", "/p/tolvar-update.exe", false},
      // Nothing to look for must not mean everything.
      {"tolvar-update.exe", "/p/", false},
      {"tolvar-update.exe", "", false},
      {"tolvar-update.exe", "/p/\xff", false},
  };
  for (const auto& c : cases) {
    // The path as this system writes it.
    std::string executable = c.executable;
    // With a backslash as separator, "/p/tolvar-update.exe" is passed as "\p\tolvar-update.exe",
    // so the file name can be split off on either kind of system.
    std::replace(executable.begin(), executable.end(), '/', platform::kPathSeparator);
    EXPECT_EQ(isServiceProcessName(c.process, executable), c.matches)
        << c.process << " / " << executable;
  }
}

}  // namespace
}  // namespace tolvar
