/*
 * Tests how the program describes its surroundings: request context, Windows version, server
 * edition, special folders and user list. EnvironmentTest builds a simulated machine in a
 * temporary folder and points TOLVAR_MACHINE_ROOT at it, so the answers do not depend on the real
 * computer. Folder answers are cached, so the caches have to be cleared whenever the machine or
 * the environment variables change within a test. The version list comes from a local server, and
 * a replaceable folder query lets the last test force the fallbacks.
 */
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "common/environment/environment.h"
#include "common/network/network_fixture.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/system.h"

namespace tolvar::environment {
namespace {

namespace fs = std::filesystem;
using testing::ServerProcess;
using testing::WriteTextFile;

class EnvironmentTest : public testing::NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    UseMachine(false);
  }
  // The folder query and both sets of caches outlive the fixture, so they are reset here to keep
  // one test's machine out of the next.
  void TearDown() override {
    SetSpecialFolderQueryForTests(nullptr);
    ResetEnvironmentCachesForTests();
    platform::ResetMachineCaches();
    NetworkTest::TearDown();
  }
  // Client and server get separate roots. The variable is set and the caches are cleared before
  // InitMachine, so that nothing remembered from the previous machine is used. A failed ASSERT
  // leaves only this helper: during SetUp that skips the test, but a test body that calls it goes
  // on.
  void UseMachine(bool server) {
    root_ = (folder_ / (server ? "server" : "client")).string();
    env_.Set("TOLVAR_MACHINE_ROOT", root_);
    platform::ResetMachineCaches();
    ResetEnvironmentCachesForTests();
    platform::MachineSetup setup;
    setup.windowsVersion = "10.0.19045";
    setup.server = server;
    ASSERT_TRUE(platform::InitMachine(root_, setup).has_value());
  }
  // A failed query gives "?", which no folder under test is expected to equal, so the failure
  // shows in the comparison.
  std::string Windows(int csidl) { return platform::SHGetSpecialFolderPathW(csidl).value_or("?"); }

  std::string root_;
};

TEST(RequestContextTest, DefaultsAndArguments) {
  model::RequestContext context = NewDefaultRequestContext();
  EXPECT_EQ(context.Product, "tolvar");
  EXPECT_EQ(context.Distribution, "master");
  EXPECT_EQ(context.Channel, "public");
  EXPECT_EQ(context.InstallationID, "");
  EXPECT_FALSE(context.IsServerInstallation);
  EXPECT_FALSE(context.IsManualOperation);
  // This is the name of the running test program, so renaming the test executable changes the
  // expected value.
  EXPECT_EQ(context.SoftwareName, "environment_test");
  EXPECT_EQ(context.SoftwareVersion, "1.4.10.2414");
  EXPECT_EQ(context.SoftwareLocale, "fr-ch");

  // An empty distribution is replaced by "master", but an empty channel stays empty: "public"
  // comes only with the default context.
  model::RequestContext given = NewRequestContext("", "", "id-7", true, true, "de-ch");
  EXPECT_EQ(given.Distribution, "master");
  EXPECT_EQ(given.Channel, "");
  EXPECT_EQ(given.InstallationID, "id-7");
  EXPECT_TRUE(given.IsServerInstallation);
  EXPECT_TRUE(given.IsManualOperation);
  EXPECT_EQ(given.SoftwareLocale, "de-ch");
  EXPECT_EQ(NewRequestContext("beta-dist", "beta", "", false, false, "").Distribution, "beta-dist");
}

TEST_F(EnvironmentTest, VersionTestComparesTheGivenParts) {
  // The machine runs 10.0.19045 without a service pack.
  struct Case {
    std::string version;
    std::optional<bool> expected;  // nullopt: an error
  };
  // Major, minor and build are compared as one number, so 6.1 passes although its minor is above
  // 0. A fourth part is tested separately against the service pack, which is 0 here: 10.0.19041.1
  // fails even though build 19045 is higher. 4294967296 is one more than 32 unsigned bits can
  // hold.
  const std::vector<Case> cases = {
      {"6.1", true},           {"10.0", true},          {"10.1", false},
      {"11.0", false},         {"10.0.19041", true},    {"10.0.19045", true},
      {"10.0.19046", false},   {"10.0.19041.0", true},  {"10.0.19041.1", false},
      {"10.0.19046.0.5", false}, {"10.0.19041.1.5", true},  // five parts: no service-pack test
      {"abc.1", std::nullopt}, {"10", std::nullopt},    {"10.x", std::nullopt},
      {"10.0.4294967296", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto result = isCurrentWindowsGreaterOrEqual(c.version);
    // Tests whether a result is expected at all, not whether it is true; an expected false also
    // takes this branch.
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
  EXPECT_EQ(isCurrentWindowsGreaterOrEqual("abc.1").error().message(),
            "strconv.ParseUint: parsing \"abc\": invalid syntax");
}

TEST_F(EnvironmentTest, OSVersionWalksTheServerListUntilTheFirstUnsatisfiedEntry) {
  struct Case {
    std::string versions;
    std::string expected;  // "error" for a failure
  };
  // 5.1.2600 is the answer when no entry is satisfied. In the third list 7 and 10 pass and 11
  // fails, which ends the walk with "10". The entry 8.1 would pass as well, but it comes after the
  // stop and is not examined.
  const std::vector<Case> cases = {
      {R"([])", "5.1.2600"},
      {R"([{"WindowsVersion": "11", "WinApiCompareVersion": "10.0.22000"}])", "5.1.2600"},
      {R"([{"WindowsVersion": "7", "WinApiCompareVersion": "6.1"},
           {"WindowsVersion": "10", "WinApiCompareVersion": "10.0"},
           {"WindowsVersion": "11", "WinApiCompareVersion": "10.0.22000"},
           {"WindowsVersion": "8.1", "WinApiCompareVersion": "6.3"}])", "10"},
      {R"([{"WindowsVersion": "bad", "WinApiCompareVersion": "abc.1"}])", "error"},
  };
  WriteTextFile(repo_ / "catalogue.json", "{}");
  ServerProcess server(repo_.string());
  ASSERT_NE(server.port(), 0);
  UseServer(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versions);
    // The server keeps running while its catalogue is rewritten, so each case also relies on the
    // list being read afresh.
    WriteTextFile(repo_ / "catalogue.json", R"({"WindowsVersions": )" + c.versions + "}");
    auto version = GetOSVersion(logger_);
    if (c.expected == "error") {
      ASSERT_FALSE(version.has_value());
      EXPECT_NE(version.error().message().find("invalid syntax"), std::string::npos);
    } else {
      ASSERT_TRUE(version.has_value()) << version.error().message();
      EXPECT_EQ(*version, c.expected);
    }
  }
  std::string log = LogText();
  EXPECT_NE(log.find("current windows is GE than 10: true"), std::string::npos);
  EXPECT_NE(log.find("current windows is GE than 11: false"), std::string::npos);
  // The log covers the four cases together, so the missing line proves that 8.1 was not compared
  // in any of them.
  EXPECT_EQ(log.find("current windows is GE than 8.1"), std::string::npos);

  WriteTextFile(repo_ / "catalogue.json",
                R"({"WindowsVersions": [{"WindowsVersion": "10", "WinApiCompareVersion": "10.0"}]})");
  auto machine = GetMachineInfo(logger_);
  ASSERT_TRUE(machine.has_value());
  EXPECT_EQ(*machine, (model::MachineInfo{"win", "10", "x86_64"}));

  // A failure to get the list is passed on by GetMachineInfo with its message unchanged.
  WriteTextFile(repo_ / "faults.json", R"([{"Path": "/windowsversions", "Status": 503}])");
  EXPECT_EQ(GetMachineInfo(logger_).error().message(), "received status code 503");
}

TEST_F(EnvironmentTest, ServerEdition) {
  // The fallback value is the opposite of the expected one, so an error fails the check as well.
  EXPECT_EQ(IsServer().value_or(true), false);
  UseMachine(true);
  EXPECT_EQ(IsServer().value_or(false), true);
}

TEST_F(EnvironmentTest, FoldersComeFromWindowsAndAreCached) {
  EXPECT_EQ(ApplicationsFolder(), Windows(platform::kCsidlProgramFiles));
  EXPECT_EQ(CommonDataFolder(), Windows(platform::kCsidlCommonAppData));
  EXPECT_EQ(CommonDesktopFolder(), Windows(platform::kCsidlCommonDesktopDirectory));
  EXPECT_EQ(CommonStartMenuFolder(), Windows(platform::kCsidlCommonPrograms));
  // The personal folder lies two levels below the users folder, inside the profile of one user, so
  // two steps up lead there.
  EXPECT_EQ(UsersFolder(),
            platform::DirName(platform::DirName(Windows(platform::kCsidlPersonal))));
  // The Windows folder lies directly in the system drive, so the drive is its parent.
  std::string drive = platform::DirName(Windows(platform::kCsidlWindows));
  EXPECT_EQ(RootDrive(), drive + "/");
  EXPECT_EQ(WorkingFolder(), drive + "/Documents Tolvar");
  EXPECT_EQ(RelativeDesktopFolder(), "Desktop");
  EXPECT_EQ(RelativeStartMenuFolder(), "AppData/Roaming/Microsoft/Windows/Start Menu");

  std::string fonts = Windows(platform::kCsidlFonts);
  // The folder must exist before the first question, because FontsFolder checks for it and then
  // keeps its answer.
  fs::create_directories(fonts);
  EXPECT_EQ(FontsFolder(), fonts);
  // Computed once: a later change of the machine does not show.
  fs::remove_all(fonts);
  EXPECT_EQ(FontsFolder(), fonts);
  ResetEnvironmentCachesForTests();
  EXPECT_EQ(FontsFolder(), drive + "/Windows");  // a missing fonts folder falls back
}

TEST_F(EnvironmentTest, AllUsersListsEveryEntryOfTheUsersFolder) {
  std::string users = UsersFolder();
  fs::create_directories(users);
  // A plain file among the profiles: entries are not filtered by kind, so it has to appear in the
  // list like a user.
  WriteTextFile(fs::path(users) / "desktop.ini", "[.ShellClassInfo]");
  fs::create_directories(fs::path(users) / "Zoe");
  auto all = GetAllUsers();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  std::vector<std::string> names;
  for (const auto& user : *all) {
    EXPECT_EQ(user.Username, user.Name);
    EXPECT_EQ(user.HomeDir, users + "/" + user.Name);
    names.push_back(user.Name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "desktop.ini"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Zoe"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), platform::CurrentUserName()), names.end());

  fs::remove_all(users);
  auto none = GetAllUsers();
  // A missing users folder counts as a machine without users and not as an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tolvar::environment

namespace tolvar::environment {
namespace {

// Windows answers none of the folder queries: every folder comes from its fallback, with its
// notice on standard output.
TEST_F(EnvironmentTest, FallbacksWhenWindowsDoesNotAnswer) {
  // The query refers to this map, so entries added later take effect at once. The map must live as
  // long as the query is installed.
  std::map<int, std::string> answers;
  SetSpecialFolderQueryForTests([&answers](int csidl) -> Result<std::string> {
    if (auto it = answers.find(csidl); it != answers.end()) return it->second;
    return Error::OS(2, "The system cannot find the file specified.");
  });
  std::string drive = (folder_ / "drive").string();
  fs::create_directories(drive + "/Windows");
  // The drive is given with its slash, and the results below must not double it.
  env_.Set("SYSTEMDRIVE", drive + "/");
  env_.Set("ProgramFiles(x86)", "");
  env_.Set("ProgramFiles", "/pf");
  env_.Set("ProgramData", "/pd");
  env_.Set("PUBLIC", "/users/Public");
  // The users folder falls back to the parent of this profile, which gives "/users".
  env_.Set("USERPROFILE", "/users/zoe");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ApplicationsFolder(), "");  // the 32-bit variable counts even when empty
  EXPECT_EQ(CommonDataFolder(), "/pd");
  EXPECT_EQ(CommonDesktopFolder(), "/users/Public/Desktop");
  EXPECT_EQ(CommonStartMenuFolder(), "/pd/Microsoft/Windows/Start Menu/Programs");
  EXPECT_EQ(UsersFolder(), "/users");
  EXPECT_EQ(RootDrive(), drive + "/");
  EXPECT_EQ(WorkingFolder(), drive + "/Documents Tolvar");
  EXPECT_EQ(FontsFolder(), drive + "/Windows");  // <drive>/Windows/Fonts does not exist
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* notice :
       {"Could not get program files folder using windows call",
        "Could not get common data folder using windows call",
        "Could not get common desktop folder using windows call",
        "Could not get common start menu folder using windows call",
        "Could not get users folder using windows call",
        "Could not get fonts folder using windows call",
        "Could not get windows folder using windows call"}) {
    EXPECT_NE(out.find(notice), std::string::npos) << notice;
  }
  // The captured text holds the notices of seven queries, so a single line break from one of them
  // would fail here.
  EXPECT_EQ(out.find('\n'), std::string::npos);  // notices carry no line break

  // Only the fonts query fails: the Windows folder's Fonts, when it exists.
  ResetEnvironmentCachesForTests();
  // nullopt removes the variable, while the empty string used above leaves it set. Only when it is
  // absent does ProgramFiles count.
  env_.Set("ProgramFiles(x86)", std::nullopt);
  answers[platform::kCsidlWindows] = drive + "/Windows";
  fs::create_directories(drive + "/Windows/Fonts");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ApplicationsFolder(), "/pf");
  EXPECT_EQ(FontsFolder(), drive + "/Windows/Fonts");
  EXPECT_EQ(RootDrive(), drive + "/");
  ::testing::internal::GetCapturedStdout();
  // Done here and not left to TearDown, which runs after the local map that the query refers to is
  // gone.
  SetSpecialFolderQueryForTests(nullptr);
}

}  // namespace
}  // namespace tolvar::environment
