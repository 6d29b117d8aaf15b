// The emulated registry's store: one SQLite database that every process of the machine
// shares, consistent when a writer is killed, and waited for while another holds it.
#include "platform/registry.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "../test_machine.h"

namespace tolvar::platform {
namespace {

using testing::TempMachine;

HKEY Create(HKEY_ROOT root, std::string_view path, RegView view = RegView::Native) {
  auto key = RegCreateKeyExW(root, path, RegAccess::AllAccess, view);
  EXPECT_TRUE(key.has_value()) << key.error().message();
  return key.value_or(HKEY{});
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
