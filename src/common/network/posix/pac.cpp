// PAC scripts evaluated by pacparser (an embedded JavaScript interpreter with the standard
// PAC functions).
#include <pacparser.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common/network/network_internal.h"
#include "common/utils/text.h"

namespace tolvar::network::internal {

namespace {

// The script interpreter is one global context and is not thread-safe: every use goes
// through this mutex, and the context is re-loaded when another script is asked for.
std::mutex pacMutex;
bool pacInitialized = false;
std::string pacLoadedScript;
std::string pacLastError;

int CollectPacError(const char* format, va_list args) {
  char buffer[1024];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  std::string_view text(buffer);
  // Debug and warning lines are not failures.
  if (!text.starts_with("DEBUG:") && !text.starts_with("WARNING:")) pacLastError += buffer;
  return n;
}

std::string PacErrorText(std::string_view fallback) {
  std::string text(utils::TrimSpaces(pacLastError));
  return text.empty() ? std::string(fallback) : text;
}

// Loads `script` into the interpreter; callers hold pacMutex.
Status LoadPacScriptLocked(const std::string& script) {
  if (pacInitialized && pacLoadedScript == script) return Ok();
  if (pacInitialized) pacparser_cleanup();
  pacInitialized = false;
  pacLoadedScript.clear();
  pacLastError.clear();
  pacparser_set_error_printer(CollectPacError);
  if (!pacparser_init()) return Errorf("cannot start the PAC interpreter: {}", PacErrorText("init failed"));
  pacInitialized = true;
  if (!pacparser_parse_pac_string(script.c_str())) {
    pacparser_cleanup();
    pacInitialized = false;
    return Errorf("invalid PAC script: {}", PacErrorText("parse failed"));
  }
  pacLoadedScript = script;
  return Ok();
}

}  // namespace

Status CheckPacScript(const std::string& script) {
  std::lock_guard lock(pacMutex);
  return LoadPacScriptLocked(script);
}

Result<std::string> FindProxyForURL(const std::string& script, const std::string& url,
                                    const std::string& host) {
  std::lock_guard lock(pacMutex);
  RETURN_IF_ERROR(LoadPacScriptLocked(script));
  pacLastError.clear();
  // The answer belongs to the interpreter (do not free it): copy it while the lock is held.
  const char* result = pacparser_find_proxy(url.c_str(), host.c_str());
  if (result == nullptr) return Errorf("FindProxyForURL failed: {}", PacErrorText("no result"));
  return std::string(result);
}

}  // namespace tolvar::network::internal
