// The process-wide state of the server communication, kept in one place: the server base
// URL, the shared HTTP client (replaced at most once, by proxy discovery), the retry mode,
// the connection-state hand-off, and the proxy discovery in use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/network/http_client.h"

namespace tolvar::network {

// The shared client used by every server request and, for its transport, by downloads.
std::shared_ptr<HttpClient> SharedClient();

// Whether a transport failure has already happened in this process (never reset).
bool RetryMode();

// The low-speed limit of server requests: kRequestLowSpeedSeconds unless a test set another.
long RequestLowSpeedSeconds();
// How long a download may stay below its rate floor: kDownloadLowSpeedSeconds unless a test
// set another.
long DownloadLowSpeedSeconds();

using ProxyDiscovery = std::function<std::shared_ptr<Transport>(const Logger&)>;

// ---- tests only ----

// Puts the state back as at start: the production base URL, the default client, retry mode
// off, no connection-state listener (a running one is stopped), the real proxy discovery.
void ResetNetworkStateForTests();
// Replaces proxy discovery (for example to count its runs); nullptr restores the real one.
void SetProxyDiscoveryForTests(ProxyDiscovery discovery);
// Shortens the low-speed limit of server requests, so that a silent server is given up on in
// a test's time.
void SetRequestLowSpeedSecondsForTests(long seconds);
// Shortens the time a download may stay below its rate floor, for the same reason.
void SetDownloadLowSpeedSecondsForTests(long seconds);

}  // namespace tolvar::network
