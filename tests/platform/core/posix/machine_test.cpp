/*
 * Creates emulated Windows machines in temporary folders and checks what InitMachine leaves there:
 * folders, registry facts, user hives and settings. Version, server flag and user name go in
 * through the setup; Fact reads the outcome back from the registry and GetMachineSetting from the
 * settings. The user's SID ties these together, because it names the hive that holds the
 * HKEY_CURRENT_USER values, so two tests compare it across a new init or damage to the settings
 * file. The last test covers path translation and links that leave the machine.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "support/test_support.h"
#include "../test_machine.h"

namespace tolvar::platform {
namespace {

using testing::TempMachine;

// Reads one value from the key where Windows keeps its version facts. A missing value is reported
// here and comes back as an empty RegValue, so the caller's comparison still runs.
RegValue Fact(std::string_view name) {
  auto key = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                           RegAccess::Read, RegView::Native);
  EXPECT_TRUE(key);
  auto value = RegQueryValueExW(*key, name);
  EXPECT_TRUE(value) << name;
  return value.value_or(RegValue{});
}

TEST(Machine, FreshMachineHasFoldersFactsAndHives) {
  // The setup holds the Windows version, whether it is a server, and the user name.
  TempMachine machine({"10.0.17763", true, "Ada"});
  EXPECT_TRUE(IsMachine(machine.root()));
  EXPECT_EQ(MachineRoot(), machine.root());
  EXPECT_EQ(CurrentUserName(), "Ada");
  EXPECT_TRUE(CurrentUserSid().starts_with("S-1-5-21-"));
  for (auto folder : {"Program Files", "Program Files (x86)", "ProgramData/Microsoft/Windows/Start Menu/Programs",
                      "Users/Public/Desktop", "Users/Ada/Documents", "Users/Ada/Desktop",
                      "Users/Ada/AppData/Roaming/Microsoft/Windows/Start Menu", "Windows/Fonts",
                      "Windows/System32/Tasks", "Windows/Temp"}) {
    auto info = Stat(machine.Path(folder));
    EXPECT_TRUE(info && info->isDirectory) << folder;
  }
  // The version string is split up: 10.0.17763 gives the numbers 10 and 0 and the build as the
  // text "17763". Build and server flag together lead to the product name below.
  EXPECT_EQ(Fact("CurrentMajorVersionNumber").number, 10u);
  EXPECT_EQ(Fact("CurrentMinorVersionNumber").number, 0u);
  EXPECT_EQ(Fact("CurrentBuildNumber").text, "17763");
  EXPECT_EQ(Fact("InstallationType").text, "Server");
  EXPECT_EQ(Fact("ProductName").text, "Windows Server 2019 Standard");
  // Under HKEY_USERS the user has two hives, one named by the SID and one with _Classes appended.
  // S-1-5-18 is the well-known SID of the local system account.
  const std::string sid = CurrentUserSid();
  for (const std::string& hive : {std::string(".DEFAULT"), std::string("S-1-5-18"), sid, sid + "_Classes"}) {
    EXPECT_TRUE(RegOpenKeyExW(HKEY_ROOT::USERS, hive, RegAccess::Read, RegView::Native)) << hive;
  }
  EXPECT_TRUE(RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services",
                            RegAccess::Read, RegView::Native));
}

TEST(Machine, ReinitKeepsAnIdenticalMachineAndRewritesChangedFacts) {
  TempMachine machine;
  const std::string sid = CurrentUserSid();
  // A value of the user's own, which shows below whether the hive outlived the second init.
  HKEY key = *RegCreateKeyExW(HKEY_ROOT::CURRENT_USER, "Software\\Keep", RegAccess::AllAccess,
                              RegView::Native);
  ASSERT_TRUE(RegSetValueExW(key, "v", RegValue::Dword(1)));
  ASSERT_TRUE(InitMachine(machine.root(), MachineSetup{}));
  EXPECT_EQ(CurrentUserSid(), sid);
  EXPECT_TRUE(RegQueryValueExW(key, "v"));

  // The fourth part of the version is the service pack: 6.1.7601.1 gives version "6.1" and
  // "Service Pack 1".
  ASSERT_TRUE(InitMachine(machine.root(), {"6.1.7601.1", false, "User"}));
  EXPECT_EQ(CurrentUserSid(), sid);  // same user, same SID
  EXPECT_EQ(Fact("CurrentVersion").text, "6.1");
  EXPECT_EQ(Fact("CSDVersion").text, "Service Pack 1");
  EXPECT_EQ(Fact("ProductName").text, "Windows 7 Professional");
  // Windows 7 has no CurrentMajorVersionNumber, so rewriting the facts must also delete values
  // that belonged to the earlier version, not just set new ones.
  auto ck = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                          RegAccess::Read, RegView::Native);
  EXPECT_EQ(RegQueryValueExW(*ck, "CurrentMajorVersionNumber").error().OSCode(),
            kErrorFileNotFound);
}

// The setups fail for a version that is no number, a version without a build, and a user name that
// would lead out of the Users folder. After these failures the folder must not pass as a machine.
TEST(Machine, RejectsBadSetups) {
  std::string root = testing::MakeHostTempFolder("tolvar-bad-");
  EXPECT_FALSE(InitMachine(root, {"ten", false, "User"}));
  EXPECT_FALSE(InitMachine(root, {"10.0", false, "User"}));
  EXPECT_FALSE(InitMachine(root, {"10.0.19045", false, "../evil"}));
  EXPECT_FALSE(IsMachine(root));
  (void)RemoveAll(root);
}

TEST(Machine, SettingsAreWrittenAndRead) {
  TempMachine machine;
  // A setting that was not written is nullopt, and writing an empty text brings it back to that
  // state.
  EXPECT_EQ(GetMachineSetting("task-scheduler"), std::nullopt);
  ASSERT_TRUE(SetMachineSetting(machine.root(), "task-scheduler", "unavailable"));
  EXPECT_EQ(GetMachineSetting("task-scheduler"), "unavailable");
  EXPECT_EQ(GetMachineSetting("windows-version"), "10.0.19045");
  ASSERT_TRUE(SetMachineSetting(machine.root(), "task-scheduler", ""));
  EXPECT_EQ(GetMachineSetting("task-scheduler"), std::nullopt);
  // The settings file holds one name=value pair per line, so a line break inside a name would
  // split the entry.
  EXPECT_FALSE(SetMachineSetting(machine.root(), "bad\nname", "x"));
}

// A settings file that lost facts (a fact removed, a truncated or deleted file) must not make
// the machine look new: creating it again would rewrite the Windows facts and give the user
// a new SID, orphaning the hive with every HKCU value.
TEST(Machine, LostFactsNeverRecreateTheMachine) {
  const std::string ini = ".machine/machine.ini";
  // Each damage function gets the full path of the settings file and changes it in place.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
  };
  // Builds a damage function that rewrites the file without the lines starting with prefix. The
  // prefix is copied into a std::string, so the returned function does not depend on the caller's
  // text.
  auto withoutLine = [](std::string_view prefix) {
    return [prefix = std::string(prefix)](const std::string& path) {
      std::string kept;
      std::istringstream in(testing::ReadText(path));
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(prefix)) kept += line + "\n";
      }
      testing::WriteText(path, kept);
    };
  };
  const Case cases[] = {
      {"windows-version removed", withoutLine("windows-version=")},
      {"user-sid removed", withoutLine("user-sid=")},
      {"user and user-sid removed", [&](const std::string& path) {
         // Without the equals sign the prefix matches both "user=" and "user-sid=", so one pass
         // removes both lines.
         withoutLine("user")(path);
       }},
      {"truncated", [](const std::string& path) { testing::WriteText(path, ""); }},
      {"deleted", [](const std::string& path) { (void)DeleteFileW(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case keeps one damage from adding to the next.
    TempMachine machine({"6.1.7601.1", true, "Ada"});
    const std::string sid = CurrentUserSid();
    HKEY key = *RegCreateKeyExW(HKEY_ROOT::CURRENT_USER, "Software\\Keep", RegAccess::AllAccess,
                                RegView::Native);
    ASSERT_TRUE(RegSetValueExW(key, "v", RegValue::Dword(7)));

    c.damage(machine.Path(ini));
    // Kept for the comparison below, which shows that reading the facts did not write to the file.
    const std::string damaged = testing::ReadText(machine.Path(ini));
    // Values remembered from before the damage could otherwise answer the checks below.
    ResetMachineCaches();  // as a new process would start

    EXPECT_EQ(MachineRoot(), machine.root());
    EXPECT_TRUE(IsMachine(machine.root()));
    EXPECT_EQ(CurrentUserName(), "Ada");
    EXPECT_EQ(CurrentUserSid(), sid);
    // The key is opened anew, so finding the 7 shows that HKEY_CURRENT_USER still leads to the old
    // hive.
    auto kept = RegOpenKeyExW(HKEY_ROOT::CURRENT_USER, "Software\\Keep", RegAccess::Read, RegView::Native);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(RegQueryValueExW(*kept, "v")->number, 7u);
    // The registry facts still match the setup: 6.1.7601.1 as a server is Windows Server 2008 R2
    // with Service Pack 1.
    EXPECT_EQ(Fact("ProductName").text, "Windows Server 2008 R2 Standard");
    EXPECT_EQ(Fact("CSDVersion").text, "Service Pack 1");
    // Nothing was written to repair it.
    EXPECT_EQ(testing::ReadText(machine.Path(ini)), damaged);

    // An explicit init with the same user keeps the hive too.
    ASSERT_TRUE(InitMachine(machine.root(), {"10.0.19045", false, "Ada"}));
    EXPECT_EQ(CurrentUserSid(), sid);
    // Unlike the reads above, an explicit init puts the lost SID back into the settings, with its
    // old value.
    EXPECT_EQ(GetMachineSetting("user-sid"), sid);
    EXPECT_EQ(Fact("ProductName").text, "Windows 10 Pro");
  }
}

TEST(Machine, FactsCannotBeRemovedOrChangedAsSettings) {
  TempMachine machine;
  for (std::string_view fact : {"windows-version", "server", "user", "user-sid"}) {
    auto removed = SetMachineSetting(machine.root(), fact, "");
    ASSERT_FALSE(removed.has_value()) << fact;
    EXPECT_EQ(removed.error().message(), fmt::format("{} is a fact of the machine and cannot be removed", fact));
    // Changing a fact is refused as well as removing it; a different version or user goes through
    // InitMachine instead.
    EXPECT_FALSE(SetMachineSetting(machine.root(), fact, "6.1.7601").has_value()) << fact;
  }
  EXPECT_EQ(GetMachineSetting("windows-version"), "10.0.19045");
  EXPECT_TRUE(GetMachineSetting("user-sid").has_value());
  // The same value is no change.
  EXPECT_TRUE(SetMachineSetting(machine.root(), "windows-version", "10.0.19045").has_value());
}

// A path of the machine as Windows writes it: drive C: is the machine root; any other drive,
// a relative path or a place outside the machine is refused with its reason.
TEST(Machine, WindowsPathsOfTheMachine) {
  TempMachine machine;
  const std::string root = machine.root();
  struct Case {
    std::string path;
    std::string host;     // empty: refused
    std::string reason;   // part of the refusal
  };
  // The accepted forms show the translation: the drive letter may be lower case, both slashes
  // work, a trailing slash is dropped and ".." is resolved. "C:Tolvar3" is refused because without
  // a slash after the colon it is relative to a current folder on the drive. The last entry begins
  // with the same text as the root but is a sibling folder, so a plain prefix comparison would
  // wrongly accept it.
  const std::vector<Case> cases = {
      {"C:\\Tolvar3", root + "/Tolvar3", ""},
      {"c:/Program Files/Tolvar/", root + "/Program Files/Tolvar", ""},
      {"C:\\", root, ""},
      {root + "/Tolvar3/../Tolvar4", root + "/Tolvar4", ""},
      {"Tolvar3", "", "is not an absolute path of this machine"},
      {"..\\Tolvar3", "", "is not an absolute path of this machine"},
      {"C:Tolvar3", "", "is not an absolute path"},
      {"D:\\Tolvar3", "", "is on drive D:, which this machine does not have"},
      {"\\\\server\\share", "", "is not an absolute path of this machine"},
      {"C:\\..\\Tolvar3", "", "lies outside the machine"},
      {"/usr/local/Tolvar3", "", "lies outside the machine"},
      {root + "-other/Tolvar3", "", "lies outside the machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto host = MachinePath(c.path);
    // An empty host marks a case that must be refused. The message is searched for the reason
    // instead of being compared whole.
    if (c.host.empty()) {
      ASSERT_FALSE(host) << *host;
      EXPECT_NE(host.error().message().find(c.reason), std::string::npos) << host.error().message();
    } else {
      // If the path is refused by mistake, the failure output shows "refused" in place of a path.
      EXPECT_EQ(host.value_or("refused"), c.host);
    }
  }

  // Inside by its text, outside through a link: refused once the link is looked at.
  const std::string elsewhere = tolvar::testing::MakeTempFolder("tolvar-elsewhere-");
  ASSERT_TRUE(CreateSymbolicLinkW(root + "/linked", elsewhere));
  // Tolvar3/S1 was not created, so a path that does not exist yet can pass the check.
  EXPECT_TRUE(CheckInsideMachine(root + "/Tolvar3/S1"));
  auto linked = CheckInsideMachine(root + "/linked/Tolvar3");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("leads outside the machine through a link"),
            std::string::npos);
  (void)RemoveAll(elsewhere);
}

}  // namespace
}  // namespace tolvar::platform
