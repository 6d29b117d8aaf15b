// Signed releases. The vendor signs, offline, one statement per published file (a package,
// the image tool, later a delta): a small JSON document naming the file and its release,
// signed with ECDSA P-256 / SHA-256 over its exact bytes. The server only forwards statements;
// the engine trusts the public keys an administrator configured, never the server.
//
// With a trusted key, an answer of the server is taken only when it carries a statement
// signed by a trusted key that matches it, has not expired and is not older than the newest
// release this machine accepted for its channel (or tool), and the downloaded file must then
// be what the statement says. Anything else is a refusal: an error of kind ReleaseRefused
// whose text names the reason, never retried. Without a key the engine works as before and
// says so once in its log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/model/json_fields.h"
#include "common/model/model.h"
#include "common/network/api.h"
#include "common/utils/logger.h"

namespace tolvar::release {

// ---- statements ----

// The kinds of statement.
inline constexpr std::string_view kPackageStatement = "package";
inline constexpr std::string_view kToolStatement = "tool";
inline constexpr std::string_view kDeltaStatement = "delta";

// One file named by a delta's statement: the installed package it applies to (Source), or
// the uncompressed image it rebuilds (Target).
struct FileFacts {
  std::string Name;
  std::string Version;
  uint64_t Size = 0;
  std::string SHA256;

  bool operator==(const FileFacts&) const = default;
};

// A release statement. `Channel` and `Distribution` are empty for a tool; `Source` and
// `Target` are given for a delta only. `Expires` is a UTC time "YYYY-MM-DDTHH:MM:SSZ".
struct Statement {
  std::string Type;
  std::string Product;
  std::string Channel;
  std::string Distribution;
  std::string Name;
  std::string Version;
  uint64_t Size = 0;
  std::string SHA256;  // lower-case hexadecimal
  uint64_t Serial = 0;
  std::string Expires;
  std::optional<FileFacts> Source;
  std::optional<FileFacts> Target;

  bool operator==(const Statement&) const = default;
};

// Reads a statement and checks that it is complete: a known type, the product, name,
// version, a size, a SHA-256 digest and a readable expiry; a channel and a distribution for
// a package or delta, and a source and target for a delta.
Result<Statement> ParseStatement(std::string_view bytes);
// "YYYY-MM-DDTHH:MM:SSZ" (UTC) as a time, and back.
Result<std::chrono::system_clock::time_point> ParseUtcTime(std::string_view text);
std::string FormatUtcTime(std::chrono::system_clock::time_point time);

// ---- keys ----

// The text form of a public key: Base64 of the 65-byte uncompressed point (0x04, X, Y).
// Its identifier: the first 8 bytes of the point's SHA-256, in lower-case hexadecimal.
struct PublicKey {
  std::vector<uint8_t> point;
  std::string id;
};
Result<PublicKey> ParsePublicKey(std::string_view text);
std::string KeyIdOf(std::span<const uint8_t> point);

// The machine policy value that lists the trusted keys (REG_MULTI_SZ, one key a string, so
// that a new key can be trusted before the old one goes). Policies are written by
// administrators only; the server and the packages never reach them.
inline constexpr std::string_view kPolicyKey = "SOFTWARE\\Policies\\Norvane\\Tolvar Setup";
inline constexpr std::string_view kTrustedKeysValue = "TrustedReleaseKeys";

struct TrustedKeys {
  std::vector<PublicKey> keys;
  // Some key was given, valid or not. A key that does not read is left out but still counts,
  // so that a mistyped key refuses every release instead of turning the checks off.
  bool configured = false;

  const PublicKey* Find(std::string_view id) const;
};
// The build's vendor keys (the TOLVAR_RELEASE_KEY build option, comma-separated) and the
// policy value's keys; a key that does not read is logged.
TrustedKeys LoadTrustedKeys(const Logger& logger);

// ---- refusals ----

enum class Refusal {
  NoStatement,       // the answer carries no signed statement
  InvalidStatement,  // the statement or its signature does not read
  UnknownKey,        // signed by a key that is not trusted
  BadSignature,      // the signature does not verify with the key it names
  Mismatch,          // the statement does not describe the answer (or the downloaded file)
  Expired,           // the statement's expiry has passed
  Rollback,          // the serial is below the newest one accepted for its channel or tool
};
struct RefusalDetail {
  Refusal reason;
  std::string field;  // the mismatching field, for Mismatch
};
// The refusal of an error of kind ReleaseRefused; nullopt for any other error.
std::optional<RefusalDetail> RefusalOf(const Error& error);

// ---- checks ----

// What a statement must say for an answer of the server: the engine's question and the
// server's description of the file.
struct Expectation {
  std::string type;
  std::string product;
  std::string channel;       // packages only
  std::string distribution;  // packages only
  std::string name;          // the package name, or the tool name
  std::string version;       // the version the answer gives
  network::FileRequestInfo file;
  // A version the engine asked for (--force): the statement must be for it.
  std::string askedVersion;
  // A version or date was forced: an older release than the newest accepted is allowed.
  bool mayBeOlder = false;
  // A delta only: the installed image it applies to and the image it rebuilds, as the answer
  // describes them (an empty version is not compared), with the algorithm of their digests.
  std::optional<FileFacts> source;
  std::optional<FileFacts> target;
  std::string imageChecksumAlgorithm;
};

// A channel that is empty in a request is the server's public channel.
inline constexpr std::string_view kDefaultChannel = "public";

// The expectation for a package answer to a request with `context` (for `packageName`, the
// name of the answer's file). `forcedVersion` is the version asked for, `forced` whether a
// version or a date was forced.
Expectation PackageExpectation(const network::PackageInfo& answer, std::string_view packageName,
                               const model::RequestContext& context,
                               std::string_view forcedVersion, bool forced);
// The expectation for a delta package answer (for `deltaName`, the name of the answer's file,
// "A@B@delta"): as a package's, and the two images its `Delta` record describes.
Expectation DeltaExpectation(const network::PackageInfo& answer, std::string_view deltaName,
                             const model::RequestContext& context, std::string_view forcedVersion,
                             bool forced);
// The expectation for the answer about a tool, whose file request info is `file`.
Expectation ToolExpectation(std::string_view toolName, const network::FileRequestInfo& file);

// A statement that passed the checks: what the downloaded file must be, and the serial to
// record once the install has succeeded.
struct AcceptedRelease {
  Statement statement;
  std::string keyId;
};

// Every check without the machine: the signature by one of `keys`, the match with
// `expected`, the expiry at `now` and the serial against `newestSerial` (the newest one
// accepted for the statement's channel or tool, if any).
Result<AcceptedRelease> CheckStatement(const network::SignedReleaseStatement& signedStatement,
                                       const Expectation& expected, const TrustedKeys& keys,
                                       std::chrono::system_clock::time_point now,
                                       std::optional<uint64_t> newestSerial);

// Whether a downloaded file of `size` bytes and digest `sha256` is the statement's file.
Status MatchDownloadedFile(const Statement& statement, uint64_t size, std::string_view sha256);

// CheckStatement with this machine's trusted keys (loaded once per process) and the newest
// serial stored or kept in this process for the channel or tool.
// Nullopt without any trusted key: then nothing is checked, which the log says once.
Result<std::optional<AcceptedRelease>> CheckAnswer(
    const network::SignedReleaseStatement& signedStatement, const Expectation& expected,
    const Logger& logger);

// Checks a downloaded file against the accepted statement (size and SHA-256); does nothing
// for an unchecked release (nullopt). A file that passes is the release the install records
// once it has succeeded.
Status AcceptDownloadedFile(const std::optional<AcceptedRelease>& release,
                            const std::string& path, const Logger& logger);
// Keeps an accepted release whose file is already in place (a tool on disk that matches it),
// to be recorded once the install has succeeded.
void KeepAccepted(const AcceptedRelease& release);
// After a successful install: stores, for each channel and tool, the highest serial kept
// in this process.
Status RecordAcceptedReleases(const Logger& logger);

// A package file named on the command line is the administrator's choice and is installed
// without a statement; with trusted keys the log says so.
void LogUnsignedPackageFile(const std::string& path, const Logger& logger);

// Tests only: forgets the loaded keys and the kept releases, and replaces the keys (nullopt:
// load them from the machine again).
void ResetForTests(std::optional<TrustedKeys> keys = std::nullopt);

// ---- field tables ----

constexpr auto JsonFields(std::type_identity<FileFacts>) {
  using R = FileFacts;
  return json::Fields<R>("FileFacts", json::Field("Name", &R::Name),
                         json::Field("Version", &R::Version), json::Field("Size", &R::Size),
                         json::Field("SHA256", &R::SHA256));
}

constexpr auto JsonFields(std::type_identity<Statement>) {
  using R = Statement;
  return json::Fields<R>(
      "Statement", json::Field("Type", &R::Type), json::Field("Product", &R::Product),
      json::Field("Channel", &R::Channel), json::Field("Distribution", &R::Distribution),
      json::Field("Name", &R::Name), json::Field("Version", &R::Version),
      json::Field("Size", &R::Size), json::Field("SHA256", &R::SHA256),
      json::Field("Serial", &R::Serial), json::Field("Expires", &R::Expires),
      json::Field("Source", &R::Source), json::Field("Target", &R::Target));
}

}  // namespace tolvar::release
