// Statements, keys and the checks of an answer against a statement, without any state of the
// machine.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "base/format.h"
#include "common/environment/environment.h"
#include "common/release/release.h"
#include "common/utils/text.h"
#include "common/utils/versions.h"
#include "platform/digest.h"
#include "platform/signature.h"

namespace tolvar::release {

namespace {

using std::chrono::system_clock;

// 64 digits spell the 32 bytes of a SHA-256. Upper case is refused, so that digests can be
// compared as plain text further on.
bool isLowerHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char above 0x7F can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// ParseStatement applies this to both sides of a delta. The signed source must carry a version
// even though DeltaExpectation leaves the answer's one empty.
Status checkFileFacts(const FileFacts& facts, std::string_view which) {
  if (facts.Name.empty() || facts.Version.empty() || facts.Size == 0 ||
      !isLowerHexDigest(facts.SHA256)) {
    return Errorf("its {} needs a name, a version, a size and a SHA-256 digest", which);
  }
  return Ok();
}

// What the refused thing is called in the texts: "package NAME", "tool NAME".
std::string subjectOf(std::string_view type, std::string_view name) {
  return fmt::format("{} {}", type, name);
}

// The text is for the reader of the error; the reason and the field travel beside it in a
// RefusalDetail, from which RefusalOf reads them back. `field` stays empty unless the refusal is
// about one compared field.
Error refusal(std::string_view subject, Refusal reason, std::string detail,
              std::string field = "") {
  return Error(ErrorKind::ReleaseRefused, fmt::format("release of {} refused: {}", subject, detail),
               std::nullopt, std::nullopt, RefusalDetail{reason, std::move(field)});
}
Error refusal(const Expectation& expected, Refusal reason, std::string detail,
              std::string field = "") {
  return refusal(subjectOf(expected.type, expected.name), reason, std::move(detail),
                 std::move(field));
}

Error mismatch(const Expectation& expected, std::string_view field, std::string_view stated,
               std::string_view answered) {
  return refusal(expected, Refusal::Mismatch,
                 fmt::format("mismatch of {}: the statement gives {}, the answer {}", field,
                             stated.empty() ? "nothing" : stated,
                             answered.empty() ? "nothing" : answered),
                 std::string(field));
}

// The statement must describe the answer, field by field, in this order.
Status matchAnswer(const Statement& statement, const Expectation& expected) {
  const network::FileRequestInfo& file = expected.file;
  struct Pair {
    std::string field;
    std::string stated;
    std::string answered;
  };
  // Sizes are turned into text so that one loop can compare all the pairs. The first difference
  // ends the check: with Channel and Size both wrong, the refusal names Channel.
  std::vector<Pair> pairs = {{"Type", statement.Type, expected.type},
                             {"Product", statement.Product, expected.product}};
  // ToolExpectation sets neither of these two fields, and ParseStatement does not demand them of a
  // tool.
  if (expected.type != kToolStatement) {
    pairs.push_back({"Channel", statement.Channel, expected.channel});
    pairs.push_back({"Distribution", statement.Distribution, expected.distribution});
  }
  pairs.push_back({"Name", statement.Name, expected.name});
  pairs.push_back({"Version", statement.Version, expected.version});
  pairs.push_back({"Size", std::to_string(statement.Size), std::to_string(file.Size)});
  // The digest is compared in the one algorithm that statements use; the downloader then
  // verifies exactly that digest while the file arrives.
  pairs.push_back({"ChecksumAlgorithm", "sha256", file.ChecksumAlgorithm});
  // ParseStatement admits lower-case digests only, so just the answer's side has to be lowered:
  // "AB12..." in an answer must equal "ab12..." in the statement.
  pairs.push_back({"SHA256", statement.SHA256, lower(file.Checksum)});
  if (expected.type == kDeltaStatement) {
    // Both images, so that the image the engine rebuilds is checked against signed digests.
    pairs.push_back({"ImageChecksumAlgorithm", "sha256", expected.imageChecksumAlgorithm});
    for (auto [side, stated, answered] :
         {std::tuple{"Source", &statement.Source, &expected.source},
          std::tuple{"Target", &statement.Target, &expected.target}}) {
      const FileFacts none;
      // value_or returns a copy here, and binding it to a const reference keeps that copy alive
      // for the whole pass of the loop. A missing side is replaced by `none` and compared like a
      // real one.
      const FileFacts& s = stated->value_or(none);
      const FileFacts& a = answered->value_or(none);
      pairs.push_back({fmt::format("{}.Name", side), s.Name, a.Name});
      // DeltaExpectation leaves the source version empty, and an empty version drops the
      // comparison rather than failing it. The target version is compared whenever the answer has
      // one.
      if (!a.Version.empty()) pairs.push_back({fmt::format("{}.Version", side), s.Version, a.Version});
      pairs.push_back({fmt::format("{}.Size", side), std::to_string(s.Size), std::to_string(a.Size)});
      pairs.push_back({fmt::format("{}.SHA256", side), s.SHA256, lower(a.SHA256)});
    }
  }
  for (const Pair& pair : pairs) {
    if (pair.stated != pair.answered) return mismatch(expected, pair.field, pair.stated, pair.answered);
  }
  // The Version pair above shows only that statement and answer agree; both could name another
  // version than the one asked for. Canonical forms are compared here, so the spelling may differ,
  // and a version that has no canonical form counts as a mismatch.
  if (!expected.askedVersion.empty()) {
    auto stated = utils::CanonicalizePackageVersion(statement.Version);
    auto asked = utils::CanonicalizePackageVersion(expected.askedVersion);
    if (!stated || !asked || *stated != *asked) {
      return refusal(expected, Refusal::Mismatch,
                     fmt::format("mismatch of Version: the statement gives {}, the engine asked for {}",
                                 statement.Version, expected.askedVersion),
                     "Version");
    }
  }
  return Ok();
}

std::string scopeText(const Statement& statement) {
  return statement.Type == kToolStatement ? fmt::format("tool {}", statement.Name)
                                          : fmt::format("channel {}", statement.Channel);
}

}  // namespace

Result<system_clock::time_point> ParseUtcTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  // The length is tested first, so that the characters indexed below exist. sscanf returns 6
  // whether or not the final Z matched, hence the separate test of copy[19]; a seventh conversion
  // would mean text after the Z.
  if (text.size() != 20 ||
      std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%c", &year, &month, &day, &hour, &minute,
                  &second, &tail) != 6 ||
      copy[4] != '-' || copy[7] != '-' || copy[10] != 'T' || copy[19] != 'Z') {
    return Errorf("{} is not a UTC time as YYYY-MM-DDTHH:MM:SSZ", text);
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days that the calendar lacks, such as 30 February. A leap second, written as 60,
  // is refused as well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return Errorf("{} is not a UTC time as YYYY-MM-DDTHH:MM:SSZ", text);
  }
  return system_clock::time_point(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

std::string FormatUtcTime(system_clock::time_point time) {
  // floor rounds towards the past, so a time before 1970 still gets its own day and a clock that
  // is not negative; a duration_cast would round towards zero. Fractions are dropped: 23:59:59.9
  // is written as 23:59:59.
  const auto days = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(time - days));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Checks what can be told from the statement alone; matchAnswer compares it with an answer later.
// The type is settled first because it decides which of the other fields are required.
Result<Statement> ParseStatement(std::string_view bytes) {
  ASSIGN_OR_RETURN(Statement statement, json::Unmarshal<Statement>(bytes));
  const std::string& type = statement.Type;
  if (type != kPackageStatement && type != kToolStatement && type != kDeltaStatement) {
    return Errorf("unknown statement type {}", Quote(type));
  }
  if (statement.Product.empty() || statement.Name.empty() || statement.Version.empty() ||
      statement.Size == 0 || !isLowerHexDigest(statement.SHA256)) {
    return Error("a statement needs a product, a name, a version, a size and a SHA-256 digest");
  }
  // The time itself is dropped here. Checking the text now means that CheckStatement can parse it
  // again without meeting a malformed one.
  RETURN_IF_ERROR(ParseUtcTime(statement.Expires));
  if (type != kToolStatement && (statement.Channel.empty() || statement.Distribution.empty())) {
    return Errorf("a {} statement needs a channel and a distribution", type);
  }
  // Source and Target are optional members: for the other two types they are neither demanded nor
  // looked at.
  if (type == kDeltaStatement) {
    if (!statement.Source || !statement.Target) {
      return Error("a delta statement needs its source and its target");
    }
    RETURN_IF_ERROR(checkFileFacts(*statement.Source, "source"));
    RETURN_IF_ERROR(checkFileFacts(*statement.Target, "target"));
  }
  return statement;
}

// The id is the first 8 bytes of the SHA-256 of the decoded point, written as 16 hex digits. The
// point is hashed and not its Base64 text, so the id depends on the key alone. If no digest can be
// created, the id is empty.
std::string KeyIdOf(std::span<const uint8_t> point) {
  auto digest = platform::Digest::Create("sha256");
  if (!digest) return "";
  digest->Update(point);
  const std::vector<uint8_t> hash = digest->Final();
  return utils::HexEncode(std::span<const uint8_t>(hash).first(8));
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto point = json::DecodeBase64(text);
  if (!point) return Errorf("{} is not Base64", Quote(text));
  // The point is checked before a PublicKey is made of it, so that a wrong key is reported when it
  // is loaded and not at the first signature.
  RETURN_IF_ERROR(platform::CheckP256PublicKey(*point));
  PublicKey key{std::move(*point), ""};
  // `point` has been moved from by now, so the id must be computed from key.point.
  key.id = KeyIdOf(key.point);
  return key;
}

// The pointer aims into `keys`, so it must not be kept across a change of that list. Null means
// that no key has this id.
const PublicKey* TrustedKeys::Find(std::string_view id) const {
  for (const PublicKey& key : keys) {
    if (key.id == id) return &key;
  }
  return nullptr;
}

std::optional<RefusalDetail> RefusalOf(const Error& error) {
  if (!error.Is(ErrorKind::ReleaseRefused)) return std::nullopt;
  // any_cast on a pointer returns null for another type instead of throwing, so a ReleaseRefused
  // error without a RefusalDetail also gives nothing.
  if (const auto* detail = std::any_cast<RefusalDetail>(&error.detail())) return *detail;
  return std::nullopt;
}

// CheckStatement compares the statement with what the answer claims; this compares it with what
// really arrived. The digest is compared as plain text, so `sha256` must be given in lower-case
// hex.
Status MatchDownloadedFile(const Statement& statement, uint64_t size, std::string_view sha256) {
  const std::string subject = subjectOf(statement.Type, statement.Name);
  if (size != statement.Size) {
    return refusal(subject, Refusal::Mismatch,
                   fmt::format("mismatch of Size: the statement gives {}, the downloaded file has {}",
                               statement.Size, size),
                   "Size");
  }
  if (sha256 != statement.SHA256) {
    return refusal(subject, Refusal::Mismatch,
                   fmt::format("mismatch of SHA256: the statement gives {}, the downloaded file has {}",
                               statement.SHA256, sha256),
                   "SHA256");
  }
  return Ok();
}

Expectation PackageExpectation(const network::PackageInfo& answer, std::string_view packageName,
                               const model::RequestContext& context,
                               std::string_view forcedVersion, bool forced) {
  Expectation expected;
  expected.type = std::string(kPackageStatement);
  expected.product = context.Product;
  // The default is filled in here because the channel is compared with the signed one and also
  // names the scope in which serials are counted; an empty channel would match no parsed package
  // statement.
  expected.channel = context.Channel.empty() ? std::string(kDefaultChannel) : context.Channel;
  expected.distribution = context.Distribution;
  expected.name = std::string(packageName);
  expected.version = answer.Manifest.PackageVersion;
  expected.file = answer.File;
  // Empty when no version was forced, in which case matchAnswer skips the comparison with the
  // version asked for.
  expected.askedVersion = std::string(forcedVersion);
  // This lifts the serial check of CheckStatement and nothing else: signature, fields and expiry
  // are still checked.
  expected.mayBeOlder = forced;
  return expected;
}

Expectation DeltaExpectation(const network::PackageInfo& answer, std::string_view deltaName,
                             const model::RequestContext& context, std::string_view forcedVersion,
                             bool forced) {
  // A delta shares product, channel, version and file with a package answer; only the type is
  // replaced and the two images are added. Since the channel is kept, deltas and packages count
  // their serials together.
  Expectation expected = PackageExpectation(answer, deltaName, context, forcedVersion, forced);
  expected.type = std::string(kDeltaStatement);
  const network::DeltaInfo delta = answer.Delta.value_or(network::DeltaInfo{});
  expected.imageChecksumAlgorithm = delta.ChecksumAlgorithm;
  expected.source = FileFacts{std::string(deltaName.substr(0, deltaName.find('@'))), "",
                              delta.SourceImageSize, delta.SourceImageChecksum};
  expected.target = FileFacts{delta.TargetPackageName, answer.Manifest.PackageVersion,
                              delta.TargetImageSize, delta.TargetImageChecksum};
  return expected;
}

Expectation ToolExpectation(std::string_view toolName, const network::FileRequestInfo& file) {
  Expectation expected;
  expected.type = std::string(kToolStatement);
  // No request context is passed in for a tool, so the product comes from the default one.
  // Channel, distribution and asked version are left unset.
  expected.product = environment::NewDefaultRequestContext().Product;
  expected.name = std::string(toolName);
  expected.version = file.Version;
  expected.file = file;
  return expected;
}

// The order of the checks matters: presence, encoding, key, signature, content, agreement with the
// answer, expiry, serial. Nothing in the statement is interpreted before its signature holds.
// `newestSerial` is the highest serial known for the scope, or empty when there is none, and the
// caller must look it up for the same scope as `expected`.
Result<AcceptedRelease> CheckStatement(const network::SignedReleaseStatement& signedStatement,
                                       const Expectation& expected, const TrustedKeys& keys,
                                       system_clock::time_point now,
                                       std::optional<uint64_t> newestSerial) {
  if (signedStatement.Statement.empty() || signedStatement.Signature.empty()) {
    return refusal(expected, Refusal::NoStatement, "the answer carries no signed release statement");
  }
  auto bytes = json::DecodeBase64(signedStatement.Statement);
  auto signature = json::DecodeBase64(signedStatement.Signature);
  if (!bytes || !signature) {
    return refusal(expected, Refusal::InvalidStatement,
                   "the statement or its signature is not Base64");
  }
  // KeyID comes from outside the signed bytes and merely selects a key; a false one leads to an
  // unknown key or to a signature that does not verify.
  const PublicKey* key = keys.Find(signedStatement.KeyID);
  if (!key) {
    return refusal(expected, Refusal::UnknownKey,
                   fmt::format("the statement is signed by an unknown key {}",
                               Quote(signedStatement.KeyID)));
  }
  // The signature covers the decoded bytes, the same ones that are parsed below. An error of the
  // verification itself is returned as it is and not as a refusal, so RefusalOf can tell the two
  // apart from a bad signature.
  ASSIGN_OR_RETURN(bool valid, platform::VerifyP256Signature(key->point, *bytes, *signature));
  if (!valid) {
    return refusal(expected, Refusal::BadSignature,
                   fmt::format("bad signature on the statement (key {})", key->id));
  }
  // Only signed bytes are read.
  auto statement = ParseStatement(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                   bytes->size()));
  if (!statement) {
    return refusal(expected, Refusal::InvalidStatement,
                   fmt::format("invalid statement: {}", statement.error()));
  }
  RETURN_IF_ERROR(matchAnswer(*statement, expected));
  ASSIGN_OR_RETURN(system_clock::time_point expires, ParseUtcTime(statement->Expires));
  // The instant of expiry already counts as expired.
  if (now >= expires) {
    return refusal(expected, Refusal::Expired,
                   fmt::format("the statement expired at {}", statement->Expires));
  }
  // An equal serial passes, so the same release can be accepted again: with 7 as the newest, 6 is
  // refused while 7 and 8 go through. Without a known serial there is nothing to fall behind.
  if (newestSerial && statement->Serial < *newestSerial && !expected.mayBeOlder) {
    return refusal(expected, Refusal::Rollback,
                   fmt::format("rollback from serial {} to {} ({})", *newestSerial,
                               statement->Serial, scopeText(*statement)));
  }
  return AcceptedRelease{std::move(*statement), key->id};
}

}  // namespace tolvar::release
