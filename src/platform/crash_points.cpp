// The "kill-at" machine setting: a process of the machine ends itself at once at a chosen
// point, so that tests can prove what a forced end (power loss, task manager) leaves.
#include <atomic>
#include <charconv>
#include <mutex>
#include <string>

#include "platform/backend.h"
#include "platform/machine.h"

namespace tolvar::platform {

namespace {

// Read once per process (and again after ResetMachineCaches): unset, the hook is one
// relaxed atomic load per call.
struct KillAt {
  std::mutex mutex;
  std::atomic<int> state{0};  // 0 not read yet, 1 unset, 2 armed
  std::string text;
  long nth = 1;
  long seen = 0;
};

KillAt& killAt() {
  static auto* k = new KillAt;
  return *k;
}

// Under the mutex: parses "TEXT[#N]" from the setting of the selected machine.
void load(KillAt& k) {
  k.text.clear();
  k.nth = 1;
  k.seen = 0;
  std::optional<std::string> setting = GetMachineSetting(SelectedMachineRoot(), "kill-at");
  if (setting && !setting->empty()) {
    std::string text = *setting;
    if (size_t hash = text.rfind('#'); hash != std::string::npos && hash + 1 < text.size()) {
      long n = 0;
      auto [end, ec] = std::from_chars(text.data() + hash + 1, text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size() && n > 0) {
        k.nth = n;
        text.resize(hash);
      }
    }
    k.text = std::move(text);
  }
  k.state.store(k.text.empty() ? 1 : 2, std::memory_order_release);
}

void pass(std::string_view subject, bool whole) {
  KillAt& k = killAt();
  if (k.state.load(std::memory_order_acquire) == 1) return;
  std::lock_guard lock(k.mutex);
  if (k.state.load(std::memory_order_relaxed) == 0) load(k);
  if (k.state.load(std::memory_order_relaxed) != 2) return;
  const bool matches = whole ? subject == k.text : subject.find(k.text) != std::string_view::npos;
  if (!matches || ++k.seen != k.nth) return;
  backend::KillCurrentProcess();
}

}  // namespace

void CrashPoint(std::string_view name) { pass(name, true); }

void CrashPointAfterLogLine(std::string_view line) { pass(line, false); }

void ResetCrashPoints() {
  KillAt& k = killAt();
  std::lock_guard lock(k.mutex);
  k.state.store(0, std::memory_order_release);
}

}  // namespace tolvar::platform
