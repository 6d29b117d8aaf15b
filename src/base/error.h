// Error values shared by every package of the engine.
//
// An Error is a shared, immutable record: copying it copies one pointer. Each error has
// a kind, so callers test what happened by kind and never by parsing the text; an
// optional Windows error code (for operating-system errors); an optional cause (the
// error it wraps); and an optional detail payload owned by the package that made it
// (a localized entry, a business code, ...).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvar {

enum class ErrorKind {
  Generic,        // plain text error
  OS,             // an operating-system error carrying a Windows error code
  Path,           // an operation on one path failed; the cause says why
  Link,           // an operation on two paths (rename, link) failed; the cause says why
  TaskCancelled,  // an operation stopped because its token was triggered
  TaskTimeout,    // a task ran past its time limit
  Stratock,       // a user-facing error from the localized catalogue
  Business,       // the server refused a request with a business code
  WimTool,        // the external image tool failed
  ReleaseRefused, // a server's answer is not a release that a trusted key vouches for
};

class Error {
 public:
  // A generic error with the given text.
  explicit Error(std::string message);
  Error(ErrorKind kind, std::string message, std::optional<uint32_t> code = std::nullopt,
        std::optional<Error> cause = std::nullopt, std::any detail = {});

  // An operating-system error: the system's message for the code.
  static Error OS(uint32_t code, std::string message);
  // Go's *PathError: "op path: cause".
  static Error PathError(std::string_view op, std::string_view path, const Error& cause);
  // Go's *LinkError: "op old new: cause".
  static Error LinkError(std::string_view op, std::string_view oldPath, std::string_view newPath,
                         const Error& cause);
  // A new error whose text is `message` and whose cause is `cause` (the "%v" or "%w" of a
  // wrapper): the text should already contain the cause's text where the wrapper wants it.
  static Error Wrap(std::string message, const Error& cause);

  const std::string& message() const;
  ErrorKind kind() const;
  // The Windows error code of this error itself (not of its causes).
  std::optional<uint32_t> code() const;
  const Error* cause() const;
  const std::any& detail() const;

  bool Is(ErrorKind kind) const { return this->kind() == kind; }
  // Walks Path and Link wrappers down to the error they wrap.
  const Error& Innermost() const;
  // The Windows code of Innermost(), if it is an operating-system error.
  std::optional<uint32_t> OSCode() const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

// Builds a generic error with a {fmt} message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Builds an error that wraps `cause` with a {fmt} message (which usually prints the cause).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

}  // namespace tolvar

// "%v" of an error is its message.
template <>
struct fmt::formatter<tolvar::Error> : fmt::formatter<std::string_view> {
  auto format(const tolvar::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
