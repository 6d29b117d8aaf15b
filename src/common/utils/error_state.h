// The error state: a text, empty when no file operation is blocked, otherwise the message of
// the operation being retried. Senders hand it over without a buffer (a send waits until the
// listener task has taken the value) to one listener that calls the owner's handler.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "common/utils/logger.h"

namespace tolvar::utils {

using ErrorStateCallback = std::function<void(const std::string&)>;

// Starts the listener task, which lives for the rest of the process. For each text that
// differs from the previous one it calls `callback` and logs the text unchanged. A second
// call replaces the listener (the first one is stopped). Fails, leaving any earlier
// listener in place, when the listener's thread cannot be started.
Status ListenErrorState(ErrorStateCallback callback, Logger logger);

// Hands `text` to the listener and waits until it has been taken. Does nothing before
// ListenErrorState has been called.
void SendErrorState(const std::string& text);

// Stops the listener; later sends do nothing. For tests and process end.
void StopErrorStateListener();

}  // namespace tolvar::utils
