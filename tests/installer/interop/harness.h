// Shared pieces of the owner-channel tests: a fresh machine for the test program, an owner
// window that collects what arrives, and the programs under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/interop/owner_messages.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace tolvar::interop::testing {

inline std::string FakeEnginePath() { return TOLVAR_FAKE_ENGINE; }
inline std::string OwnerToolPath() { return TOLVAR_OWNER_TOOL; }

// A fresh folder below the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolvar-interop-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every program of the test runs on one fresh machine: child processes inherit the setting.
class MachineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("TOLVAR_MACHINE_ROOT", root_.path().c_str(), 1); }

 private:
  TempDir root_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits, with the real clock, until `done` holds or the deadline passes; the programs
// under test run in other processes and take real time.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An owner window in the test process that decodes and keeps every message.
class CollectingOwner {
 public:
  CollectingOwner() {
    auto id = platform::RegisterWindowMessageW(kOwnerMessageName);
    EXPECT_TRUE(id.has_value());
    messageId_ = id.value_or(0);
    auto window = platform::Window::Create([this](const platform::WindowMessage& m) {
      std::lock_guard lock(mutex_);
      received_.push_back(DecodeOwnerMessage(m, messageId_));
      arrived_.notify_all();
      return platform::LRESULT{1};
    });
    EXPECT_TRUE(window.has_value()) << window.error().message();
    if (window) window_ = std::move(*window);
  }

  std::string Handle() const {
    return window_ ? platform::FormatWindowHandle(window_->Handle()) : std::string("0");
  }

  // The messages received so far, once at least `count` have arrived (or the deadline).
  std::vector<Result<OwnerMessage>> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
    return received_;
  }
  std::vector<Result<OwnerMessage>> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  platform::UINT messageId_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Result<OwnerMessage>> received_;
  // Last, so that the window (and its thread) goes before what its procedure uses.
  std::unique_ptr<platform::Window> window_;
};

// "v3:0" for a value message of type 3 and value 0, "t4:text" for a text message.
inline std::string Describe(const Result<OwnerMessage>& message) {
  if (!message) return "malformed: " + message.error().message();
  if (message->form == MessageForm::Value) return fmt::format("v{}:{}", message->type, message->value);
  return fmt::format("t{}:{}", message->type, message->text);
}

inline std::vector<std::string> Describe(const std::vector<Result<OwnerMessage>>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(Describe(m));
  return out;
}

}  // namespace tolvar::interop::testing
