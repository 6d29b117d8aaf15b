// The one place of the package's process-wide state.
#include "common/network/state.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/network/api.h"
#include "common/network/download.h"
#include "common/network/network_internal.h"
#include "common/network/proxy.h"
#include "common/utils/tasks.h"
#include "platform/process.h"

namespace tolvar::network {

namespace {

// An unbuffered hand-off: Send returns only once the receiver has taken the value.
class ConnectionChannel {
 public:
  // False when the channel was closed before the value was taken.
  bool Send(ConnectionStateWithError value) {
    std::unique_lock lock(mutex_);
    // One sender at a time: wait for the slot to be free.
    senderTurn_.wait(lock, [&] { return !full_ || closed_; });
    if (closed_) return false;
    value_ = std::move(value);
    full_ = true;
    // The ticket tells this sender's value from the next one. Once Receive frees the slot, another
    // sender may fill it before this one wakes, so full_ would mislead; ticket 1 is done when
    // taken_ reaches 1, even if ticket 2 is waiting.
    uint64_t ticket = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  std::optional<ConnectionStateWithError> Receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return full_ || closed_; });
    // The slot is tested and not closed_, so a value left in it at Close is still handed over
    // before the listener's loop ends.
    if (!full_) return std::nullopt;
    ConnectionStateWithError value = std::move(value_);
    full_ = false;
    ++taken_;
    changed_.notify_all();
    senderTurn_.notify_one();
    return value;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    senderTurn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable senderTurn_;
  ConnectionStateWithError value_;
  bool full_ = false;
  bool closed_ = false;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

struct NetworkState {
  std::mutex mutex;
  std::string baseUrl{kProductionServerUrl};
  std::shared_ptr<HttpClient> client;
  bool retryMode = false;
  long requestLowSpeedSeconds = kRequestLowSpeedSeconds;
  long downloadLowSpeedSeconds = kDownloadLowSpeedSeconds;
  ProxyDiscovery discovery;
  std::shared_ptr<ConnectionChannel> channel;
  std::thread listener;
};

NetworkState& State() {
  static NetworkState* state = new NetworkState();  // never destroyed: the listener lives on
  return *state;
}

std::shared_ptr<ConnectionChannel> Channel() {
  std::lock_guard lock(State().mutex);
  return State().channel;
}

}  // namespace

void SetServerBaseUrl(std::string url) {
  std::lock_guard lock(State().mutex);
  State().baseUrl = std::move(url);
}

std::string ResolveServerBaseUrl() {
  std::string base;
  {
    std::lock_guard lock(State().mutex);
    base = State().baseUrl;
  }
  // The environment variable replaces only the default address; a different one set through
  // SetServerBaseUrl wins over it.
  if (base == kProductionServerUrl) {
    auto host = platform::GetEnvironmentVariableW(std::string(kServerHostVariable));
    if (host && !host->empty()) return *host;
  }
  return base;
}

std::string EndpointUrl(std::string_view path) { return ResolveServerBaseUrl() + std::string(path); }

// Callers become owners too, so a request under way keeps its client alive when discovery replaces
// it; a later call gets the new one.
std::shared_ptr<HttpClient> SharedClient() {
  std::lock_guard lock(State().mutex);
  if (!State().client) State().client = std::make_shared<HttpClient>(NewEnvironmentTransport());
  return State().client;
}

bool RetryMode() {
  std::lock_guard lock(State().mutex);
  return State().retryMode;
}

long RequestLowSpeedSeconds() {
  std::lock_guard lock(State().mutex);
  return State().requestLowSpeedSeconds;
}

long DownloadLowSpeedSeconds() {
  std::lock_guard lock(State().mutex);
  return State().downloadLowSpeedSeconds;
}

void internal::EnterRetryModeAndDiscoverProxy(const Logger& logger) {
  ProxyDiscovery discovery;
  {
    std::lock_guard lock(State().mutex);
    // Two requests failing at once must not both run discovery.
    if (State().retryMode) return;
    // Set before discovery runs, so retry mode being on does not mean that the client has been
    // replaced yet.
    State().retryMode = true;
    discovery = State().discovery;
  }
  // Runs without the lock, since discovery may download a script and the other functions here
  // would have to wait; a discovery that called them itself would deadlock. A null transport
  // leaves the client as it is.
  std::shared_ptr<Transport> transport =
      discovery ? discovery(logger) : tryInitializeProxyTransport(logger);
  if (transport) {
    std::lock_guard lock(State().mutex);
    State().client = std::make_shared<HttpClient>(std::move(transport));
  }
}

Status ListenConnectionState(ConnectionStateCallback callback, const Logger& logger) {
  auto channel = std::make_shared<ConnectionChannel>();
  auto started = StartThread("connection-state listener", [channel, callback = std::move(callback),
                                                           logger] {
    // Both start as connected, so a first report of connected stays silent. A repeated state does
    // not reach the callback either, and its error is not logged.
    ConnectionState current = kConnectionConnected;
    ConnectionState lastReported = kConnectionConnected;
    while (auto value = channel->Receive()) {
      current = value->state;
      if (current != lastReported) {
        // Runs on the listener thread, after the sender's value was taken. A callback that
        // reported a state itself would wait for a Receive that only its own thread can make.
        if (callback) callback(current);
        logger.Log("Internet connection state: {}", current);
        if (value->err) logger.Log("Connection error: {}", *value->err);
      }
      lastReported = current;
    }
  });
  if (!started) return started.error();
  std::lock_guard lock(State().mutex);
  State().channel = channel;
  // Assigning to a joinable std::thread calls std::terminate, so an earlier listener is detached
  // first.
  if (State().listener.joinable()) State().listener.detach();
  State().listener = std::move(*started);
  return Ok();
}

void ReportConnectionState(ConnectionState state, std::optional<Error> err) {
  // Without a listener the report is dropped; with one, this blocks until the listener takes it,
  // which includes the time of a callback still running.
  if (auto channel = Channel()) channel->Send({state, std::move(err)});
}

void ResetNetworkStateForTests() {
  std::shared_ptr<ConnectionChannel> channel;
  std::thread listener;
  {
    std::lock_guard lock(State().mutex);
    State().baseUrl = std::string(kProductionServerUrl);
    State().client.reset();
    State().retryMode = false;
    State().requestLowSpeedSeconds = kRequestLowSpeedSeconds;
    State().downloadLowSpeedSeconds = kDownloadLowSpeedSeconds;
    State().discovery = nullptr;
    channel = std::move(State().channel);
    listener = std::move(State().listener);
  }
  if (channel) channel->Close();
  if (listener.joinable()) listener.join();
}

void SetRequestLowSpeedSecondsForTests(long seconds) {
  std::lock_guard lock(State().mutex);
  State().requestLowSpeedSeconds = seconds;
}

void SetDownloadLowSpeedSecondsForTests(long seconds) {
  std::lock_guard lock(State().mutex);
  State().downloadLowSpeedSeconds = seconds;
}

void SetProxyDiscoveryForTests(ProxyDiscovery discovery) {
  std::lock_guard lock(State().mutex);
  State().discovery = std::move(discovery);
}

}  // namespace tolvar::network
