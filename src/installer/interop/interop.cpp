#include "installer/interop/interop.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "common/utils/processes.h"
#include "common/utils/tasks.h"
#include "common/utils/text.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace tolvar::interop {

namespace {

using platform::HWND;
using platform::UINT;

// The channel of this process. Initialize writes the logger, the owner window and the
// message number once; senders on the workflow thread and on the listener tasks read them.
// The cancellable state is written by the workflow thread only and read without the lock
// (a stale read only delays one state message).
struct ChannelState {
  std::mutex mutex;
  Logger logger;
  HWND owner = 0;
  UINT messageId = 0;
  std::atomic<int> cancellable{1};
};

// Never destroyed: the owner watch may still log while the process exits.
ChannelState& Channel() {
  static ChannelState* const state = new ChannelState;
  return *state;
}

struct Target {
  Logger logger;
  HWND owner = 0;
  UINT messageId = 0;
};

// Copies the fields under the lock and releases it before the caller sends or logs. A wait for a
// slow owner is therefore not spent holding the mutex, and LogIfFailed can call this again after a
// failed send without deadlock.
Target CurrentTarget() {
  ChannelState& channel = Channel();
  std::lock_guard lock(channel.mutex);
  return Target{channel.logger, channel.owner, channel.messageId};
}

constexpr UINT kSendTimeoutMs = 5000;
constexpr int kOwnerPollMs = 2000;

// With `notify` the send does not wait for a window of another process to handle the message;
// otherwise it blocks for up to kSendTimeoutMs. The window's reply is discarded, so Ok says
// nothing about how the owner reacted.
Status Deliver(HWND owner, UINT message, platform::WPARAM wParam, platform::LPARAM lParam,
               bool notify) {
  const Status sent = notify ? SendNotifyMessage(owner, message, wParam, lParam)
                             : SendMessageTimeout(owner, message, wParam, lParam,
                                                  platform::kSmtoNormal, kSendTimeoutMs, nullptr);
  if (!sent) return Wrapf(sent.error(), "SendMessageTimeout failed with error: {}", sent.error());
  return Ok();
}

Status sendValueToOwner(int type, int64_t value, bool notify) {
  const Target target = CurrentTarget();
  if (target.owner == 0) return Ok();
  return Deliver(target.owner, target.messageId, static_cast<platform::WPARAM>(type), value,
                 notify);
}

Status sendTextToOwner(int type, const std::string& text, bool notify) {
  const Target target = CurrentTarget();
  if (target.owner == 0) return Ok();
  ASSIGN_OR_RETURN(const std::vector<uint8_t> payload, EncodeTextPayload(type, text));
  // The structure and its payload are locals that the message refers to by pointer, so they must
  // outlive the send. Callers here pass false for `notify` with texts, which keeps this frame
  // alive during the wait.
  platform::COPYDATASTRUCT data;
  data.dwData = 0;
  data.cbData = static_cast<platform::DWORD>(payload.size());
  data.lpData = payload.data();
  return Deliver(target.owner, platform::kWmCopyData, 0,
                 reinterpret_cast<platform::LPARAM>(&data), notify);
}

void LogIfFailed(const Status& status, fmt::format_string<const Error&> line) {
  if (!status) CurrentTarget().logger.Log(line, status.error());
}

// While the run may not be cancelled, trouble lets the owner cancel until it clears.
void handleUncancellableState(bool trouble) {
  // The stored value stays 0 throughout, which is what lets a later all-clear get past this check
  // and withdraw the permission. After SendCancellableState(0), network state 1 sends cancellable
  // 1, and state 0 then sends cancellable 0.
  if (Channel().cancellable.load() != 0) return;
  if (trouble) {
    LogIfFailed(sendValueToOwner(kCancellableState, 1, false),
                "Cancellable state sending failed: {}");
  } else {
    LogIfFailed(sendValueToOwner(kCancellableState, 0, false),
                "Uncancellable state sending failed: {}");
  }
}

// One look at the owner: gone when no process has its PID any more, or when one whose name
// (accents removed, case kept) lacks the expected name has it (the PID was given to another
// program); running otherwise. A lookup that fails is returned.
Result<bool> ownerIsGone(int pid, const std::string& name, const Logger& logger) {
  const std::string expected = utils::Normalize(name.empty() ? "setup" : name);
  ASSIGN_OR_RETURN(auto process, FindProcess(pid));
  if (!process) return true;
  const std::string found = utils::Normalize(process->Executable());
  if (found.find(expected) != std::string::npos) return false;
  logger.Log("expecting process name {} but found {}", expected, found);
  return true;
}

[[noreturn]] void endForGoneOwner(const Logger& logger) {
  logger.Log("Owner process has exited, exiting");
  platform::ExitProcess(3);
}

// The owner watch: a look every 2000 ms until the owner is gone, which ends the process.
void monitorOwner(int pid, std::string name) {
  for (;;) {
    SleepForMs(kOwnerPollMs);
    const Logger logger = CurrentTarget().logger;
    auto gone = ownerIsGone(pid, name, logger);
    if (!gone) {
      logger.Log("Error monitoring owner process: {}", gone.error());
      return;
    }
    if (*gone) endForGoneOwner(logger);
  }
}

}  // namespace

Status Initialize(const Logger& logger, const std::string& ownerMsgID, int ownerPID,
                  const std::string& ownerName, std::optional<Error>* watchFailure) {
  ChannelState& channel = Channel();
  {
    std::lock_guard lock(channel.mutex);
    channel.logger = logger;
    channel.owner = 0;
    channel.messageId = 0;
  }
  std::optional<Error> watchError;
  if (ownerPID >= 0) {
    // The first look comes before anything else runs: an owner that is already gone ends
    // the run before it changes anything, however fast the run would be. A lookup that fails
    // leaves the run without a watch.
    auto gone = ownerIsGone(ownerPID, ownerName, logger);
    if (!gone) {
      logger.Log("Error monitoring owner process: {}", gone.error());
    } else {
      if (*gone) endForGoneOwner(logger);
      auto watch = StartThread("owner watch", [ownerPID, ownerName] { monitorOwner(ownerPID, ownerName); });
      if (watch) {
        watch->detach();
      } else {
        watchError = watch.error();
      }
    }
  }
  if (watchFailure) *watchFailure = watchError;

  if (!ownerMsgID.empty()) {
    ASSIGN_OR_RETURN(const HWND owner, platform::ParseWindowHandle(ownerMsgID));
    ASSIGN_OR_RETURN(const UINT messageId, platform::RegisterWindowMessageW(kOwnerMessageName));
    std::lock_guard lock(channel.mutex);
    channel.owner = owner;
    channel.messageId = messageId;
  }
  if (watchError && !watchFailure) return *watchError;
  return Ok();
}

void Dispose() {}

ProgressFn ProgressHandler() {
  return [](float fraction) {
    // Progress is the one report sent with `notify` true, so frequent updates do not hold up the
    // work they measure.
    LogIfFailed(sendValueToOwner(kProgress, ProgressPercent(fraction), true),
                "Progression sending failed: {}");
  };
}

TextFn StepHandler() {
  return [](const std::string& text) {
    LogIfFailed(sendTextToOwner(kStep, text, false), "Step sending failed: {}");
  };
}

ConnectionStateFn NetworkStateHandler() {
  return [](int state) {
    // The permission goes out before the state itself, so the owner already knows whether it may
    // cancel when it learns of the trouble.
    handleUncancellableState(state == 1 || state == 2);
    LogIfFailed(sendValueToOwner(kNetworkState, state, false),
                "Network state sending failed: {}");
  };
}

TextFn ErrorStateHandler() {
  return [](const std::string& text) {
    handleUncancellableState(!text.empty());
    LogIfFailed(sendTextToOwner(kErrorState, text, false), "Error state sending failed: {}");
  };
}

void SendCancellableState(int value) {
  // Stored before sending, so the network and error handlers follow the new value even when the
  // owner cannot be reached.
  Channel().cancellable.store(value);
  LogIfFailed(sendValueToOwner(kCancellableState, value, false),
              "Cancellable state sending failed: {}");
}

void SendInstallationResult(int code, const std::optional<Error>& error) {
  const Status sent = error ? sendTextToOwner(kResult, error->message(), false)
                            : sendValueToOwner(kResult, code, false);
  LogIfFailed(sent, "Installation result sending failed: {}");
}

void SendInstallationQuestionContinue(const std::string& text) {
  LogIfFailed(sendTextToOwner(kQuestionContinue, text, false),
              "Installation question continue sending failed: {}");
}

}  // namespace tolvar::interop
