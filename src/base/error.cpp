/*
 * Builds errors as handles on one constant shared record and walks their chains of causes. The
 * factories compose the text once, when the error is made, and keep the cause beside it for later
 * tests by kind or code.
 */
#include "base/error.h"

namespace tolvar {

// Defined here because it holds an optional Error, which needs the complete class; the class
// itself needs only a pointer to it.
struct Error::Data {
  ErrorKind kind;
  std::string message;
  std::optional<uint32_t> code;
  std::optional<Error> cause;
  std::any detail;
};

Error::Error(std::string message) : Error(ErrorKind::Generic, std::move(message)) {}

Error::Error(ErrorKind kind, std::string message, std::optional<uint32_t> code,
             std::optional<Error> cause, std::any detail)
    : data_(std::make_shared<const Data>(
          Data{kind, std::move(message), code, std::move(cause), std::move(detail)})) {}

Error Error::OS(uint32_t code, std::string message) {
  return Error(ErrorKind::OS, std::move(message), code);
}

Error Error::PathError(std::string_view op, std::string_view path, const Error& cause) {
  return Error(ErrorKind::Path, fmt::format("{} {}: {}", op, path, cause.message()), std::nullopt,
               cause);
}

Error Error::LinkError(std::string_view op, std::string_view oldPath, std::string_view newPath,
                       const Error& cause) {
  return Error(ErrorKind::Link, fmt::format("{} {} {}: {}", op, oldPath, newPath, cause.message()),
               std::nullopt, cause);
}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(ErrorKind::Generic, std::move(message), std::nullopt, cause);
}

const std::string& Error::message() const { return data_->message; }
ErrorKind Error::kind() const { return data_->kind; }
std::optional<uint32_t> Error::code() const { return data_->code; }
// The pointer leads into the shared record, so it is valid only while some Error still holds that
// record.
const Error* Error::cause() const { return data_->cause ? &*data_->cause : nullptr; }
const std::any& Error::detail() const { return data_->detail; }

const Error& Error::Innermost() const {
  const Error* e = this;
  // A Generic wrapper stops the walk. A Path error over OS code 5 yields 5 from OSCode, but the
  // same error passed through Wrap yields none.
  while ((e->kind() == ErrorKind::Path || e->kind() == ErrorKind::Link) && e->cause()) {
    e = e->cause();
  }
  return *e;
}

std::optional<uint32_t> Error::OSCode() const {
  const Error& inner = Innermost();
  if (inner.kind() != ErrorKind::OS) return std::nullopt;
  return inner.code();
}

}  // namespace tolvar
