#include "platform/registry.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "test_machine.h"

namespace tolvar::platform {
namespace {

using ::testing::ElementsAre;
using testing::TempMachine;

HKEY Create(HKEY_ROOT root, std::string_view path, RegView view = RegView::Native) {
  auto key = RegCreateKeyExW(root, path, RegAccess::AllAccess, view);
  EXPECT_TRUE(key.has_value()) << key.error().message();
  return key.value_or(HKEY{});
}

std::optional<uint32_t> CodeOf(const Status& s) { return s ? std::nullopt : s.error().OSCode(); }
template <typename T>
std::optional<uint32_t> CodeOf(const Result<T>& r) {
  return r ? std::nullopt : r.error().OSCode();
}

TEST(Registry, ValuesOfEveryTypeRoundTrip) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Tests");
  const std::vector<std::pair<std::string, RegValue>> cases = {
      {"", RegValue::Sz("default text")},
      {"sz", RegValue::Sz("héllo wörld")},
      {"empty", RegValue::Sz("")},
      {"expand", RegValue::ExpandSz("%SystemRoot%\\x")},
      {"dword", RegValue::Dword(0xFFFFFFFFu)},
      {"qword", RegValue::Qword(0x1234567890ABCDEFull)},
      {"multi", RegValue::MultiSz({"a", "", "c"})},
      {"binary", RegValue::Binary({0, 1, 2, 255})},
      {"none", RegValue{kRegNone}},
  };
  for (const auto& [name, value] : cases) {
    ASSERT_TRUE(RegSetValueExW(key, name, value)) << name;
  }
  for (const auto& [name, value] : cases) {
    auto got = RegQueryValueExW(key, name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->type, value.type) << name;
    EXPECT_EQ(got->text, value.text) << name;
    EXPECT_EQ(got->number, value.number) << name;
    EXPECT_EQ(got->strings, value.strings) << name;
    EXPECT_EQ(got->bytes, value.bytes) << name;
  }
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Norvane\\MixedCase");
  ASSERT_TRUE(RegSetValueExW(key, "InstallDir", RegValue::Sz("one")));
  ASSERT_TRUE(RegSetValueExW(key, "INSTALLDIR", RegValue::Sz("two")));
  ASSERT_TRUE(RegSetValueExW(key, "Élan", RegValue::Dword(1)));

  auto reopened = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "software\\NORVANE\\mixedcase",
                                RegAccess::Read, RegView::Native);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(RegQueryValueExW(*reopened, "installdir")->text, "two");
  EXPECT_EQ(RegQueryValueExW(*reopened, "éLAN")->number, 1u);  // Unicode simple case folding
  EXPECT_THAT(*RegEnumValueW(*reopened), ElementsAre("InstallDir", "Élan"));
  auto parent = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\norvane", RegAccess::Read,
                              RegView::Native);
  EXPECT_THAT(*RegEnumKeyExW(*parent), ElementsAre("MixedCase"));
}

TEST(Registry, EnumerationOrders) {
  TempMachine machine;
  for (auto name : {"beta", "Alpha", "_under", "gamma", "Zulu"}) {
    Create(HKEY_ROOT::CURRENT_USER, std::string("Software\\Order\\") + name);
  }
  HKEY key = Create(HKEY_ROOT::CURRENT_USER, "Software\\Order");
  EXPECT_THAT(*RegEnumKeyExW(key), ElementsAre("Alpha", "beta", "gamma", "Zulu", "_under"));

  for (auto name : {"z", "a", "m"}) ASSERT_TRUE(RegSetValueExW(key, name, RegValue::Dword(1)));
  ASSERT_TRUE(RegSetValueExW(key, "A", RegValue::Dword(2)));  // overwrite keeps its place
  ASSERT_TRUE(RegDeleteValueW(key, "z"));
  ASSERT_TRUE(RegSetValueExW(key, "z", RegValue::Dword(3)));  // re-created goes last
  EXPECT_THAT(*RegEnumValueW(key), ElementsAre("a", "m", "z"));
}

TEST(Registry, ThirtyTwoBitViewRedirectsSoftwareButNotClasses) {
  TempMachine machine;
  HKEY wow = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Vendor", RegView::Wow32);
  ASSERT_TRUE(RegSetValueExW(wow, "v", RegValue::Sz("32")));

  auto native = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\Vendor",
                              RegAccess::Read, RegView::Native);
  ASSERT_TRUE(native);
  EXPECT_EQ(RegQueryValueExW(*native, "v")->text, "32");
  EXPECT_EQ(CodeOf(RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Vendor", RegAccess::Read,
                                 RegView::Native)),
            kErrorFileNotFound);

  HKEY classes = Create(HKEY_ROOT::CLASSES_ROOT, ".tlv", RegView::Wow32);
  ASSERT_TRUE(RegSetValueExW(classes, "", RegValue::Sz("Tolvar.File")));
  auto shared = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Classes\\.tlv", RegAccess::Read,
                              RegView::Native);
  ASSERT_TRUE(shared);
  EXPECT_EQ(RegQueryValueExW(*shared, "")->text, "Tolvar.File");

  // HKCU\Software is shared between the views.
  HKEY user = Create(HKEY_ROOT::CURRENT_USER, "Software\\Vendor", RegView::Wow32);
  ASSERT_TRUE(RegSetValueExW(user, "u", RegValue::Dword(7)));
  auto viaUsers = RegOpenKeyExW(HKEY_ROOT::USERS, CurrentUserSid() + "\\Software\\Vendor",
                                RegAccess::Read, RegView::Native);
  ASSERT_TRUE(viaUsers);
  EXPECT_EQ(RegQueryValueExW(*viaUsers, "u")->number, 7u);
}

TEST(Registry, ErrorCodes) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Errors\\Child");
  auto parent = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Errors", RegAccess::Read,
                              RegView::Native);
  ASSERT_TRUE(parent);

  EXPECT_EQ(CodeOf(RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Missing", RegAccess::Read,
                                 RegView::Native)),
            kErrorFileNotFound);
  auto missing = RegQueryValueExW(key, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().OSCode(), kErrorFileNotFound);
  EXPECT_EQ(missing.error().message(), "The system cannot find the file specified.");
  EXPECT_EQ(CodeOf(RegDeleteValueW(key, "nothing")), kErrorFileNotFound);
  EXPECT_EQ(CodeOf(RegSetValueExW(*parent, "x", RegValue::Dword(1))), kErrorAccessDenied);
  EXPECT_EQ(CodeOf(RegDeleteKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Errors", RegView::Native)),
            kErrorAccessDenied);
  EXPECT_EQ(CodeOf(RegDeleteKeyExW(HKEY_ROOT::LOCAL_MACHINE, "", RegView::Native)),
            kErrorAccessDenied);
  EXPECT_EQ(CodeOf(RegDeleteKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Nope", RegView::Native)),
            kErrorFileNotFound);

  ASSERT_TRUE(RegSetValueExW(key, "kept", RegValue::Dword(1)));
  ASSERT_TRUE(RegDeleteKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Errors\\Child", RegView::Native));
  // The handle names a deleted key now.
  EXPECT_EQ(CodeOf(RegQueryValueExW(key, "kept")), kErrorFileNotFound);
  EXPECT_EQ(CodeOf(RegSetValueExW(key, "kept", RegValue::Dword(1))), kErrorFileNotFound);
  // Re-created, the key has no values left over.
  HKEY again = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Errors\\Child");
  EXPECT_TRUE(RegEnumValueW(again)->empty());

  EXPECT_EQ(*ParseRootName("hklm"), HKEY_ROOT::LOCAL_MACHINE);
  EXPECT_EQ(*ParseRootName("Hkey_Current_User"), HKEY_ROOT::CURRENT_USER);
  EXPECT_EQ(CodeOf(ParseRootName("HKEY_LOCAL")), kErrorInvalidParameter);
}

// Another process sees what this one wrote, and this one what the other wrote.
TEST(Registry, TwoProcessesShareTheStore) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Shared");
  ASSERT_TRUE(RegSetValueExW(key, "fromParent", RegValue::Sz("p")));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits the parent's cached connection and must not use it.
    auto seen = RegQueryValueExW(key, "fromParent");
    bool ok = seen && seen->text == "p" &&
              RegSetValueExW(key, "fromChild", RegValue::Dword(42)).has_value();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto fromChild = RegQueryValueExW(key, "FROMCHILD");
  ASSERT_TRUE(fromChild);
  EXPECT_EQ(fromChild->number, 42u);
}

// A writer killed in the middle of its transactions leaves a store that opens and reads.
TEST(Registry, KilledWriterLeavesTheStoreConsistent) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Killed");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    for (int i = 0;; ++i) {
      auto sub = RegCreateKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Killed\\k" + std::to_string(i),
                                 RegAccess::AllAccess, RegView::Native);
      if (!sub || !RegSetValueExW(*sub, "n", RegValue::Dword(i))) _exit(1);
      if (!RegSetValueExW(key, "last", RegValue::Dword(i))) _exit(1);
      if (i == 50) (void)!write(ready[1], "x", 1);
    }
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  ResetMachineCaches();  // open the store afresh
  auto last = RegQueryValueExW(key, "last");
  ASSERT_TRUE(last);
  auto keys = RegEnumKeyExW(key);
  ASSERT_TRUE(keys);
  // Every key written before the last completed counter has its value.
  EXPECT_GE(keys->size(), last->number + 1);
  for (uint64_t i = 0; i <= last->number; ++i) {
    auto sub = RegOpenKeyExW(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Killed\\k" + std::to_string(i),
                             RegAccess::Read, RegView::Native);
    ASSERT_TRUE(sub) << i;
    EXPECT_EQ(RegQueryValueExW(*sub, "n")->number, i);
  }
  // And the store still takes writes.
  EXPECT_TRUE(RegSetValueExW(key, "after", RegValue::Dword(1)));
}

TEST(Registry, ThreadsShareTheProcessConnection) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Threads");
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (!RegSetValueExW(key, name, RegValue::Dword(static_cast<uint32_t>(i)))) ++failures;
        auto back = RegQueryValueExW(key, name);
        if (!back || back->number != static_cast<uint64_t>(i)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(RegEnumValueW(key)->size(), 200u);
}

// Real clock: a write waits while another process holds the store's write lock.
TEST(Registry, WriterWaitsForAnotherProcessTransaction) {
  TempMachine machine;
  HKEY key = Create(HKEY_ROOT::LOCAL_MACHINE, "SOFTWARE\\Waiting");
  const std::string db = JoinPath(MachineStoreFolder(), "registry.db");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK ||
        sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      _exit(1);
    }
    (void)!write(ready[1], "x", 1);
    usleep(300 * 1000);
    sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RegSetValueExW(key, "after", RegValue::Dword(1)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolvar::platform
