// The process's trust: the keys this machine trusts (loaded once), the releases accepted in
// this run, and their serials recorded after a successful install.
#include <map>
#include <set>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "common/configuration/configuration.h"
#include "common/release/release.h"
#include "common/utils/cancellation.h"
#include "common/utils/checksums.h"
#include "common/utils/files.h"
#include "platform/registry.h"

namespace tolvar::release {

namespace {

using configuration::ReleaseScope;

// The vendor's keys built into the engine (the TOLVAR_RELEASE_KEY build option).
constexpr std::string_view kBuildKeys = TOLVAR_RELEASE_KEY;

// One instance serves the whole process, and its members are used with `mutex` held. The mutex is
// not recursive, so a function that holds it must not call another that locks it, such as
// KeepAccepted.
struct ProcessTrust {
  std::mutex mutex;
  std::optional<TrustedKeys> keys;  // loaded on first use
  std::vector<AcceptedRelease> kept;
  // The acceptances logged: the tool is checked before each of its runs, and says so once.
  std::set<std::string> logged;
};

ProcessTrust& processTrust() {
  // A local static is built at the first call, and the language makes that construction happen
  // once even when threads race for it.
  static ProcessTrust trust;
  return trust;
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Text of blanks alone has to leave here, as the length below would make no sense for it.
  // Otherwise " ab " gives first 1 and last 2, hence a length of 2.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> buildKeyTexts() {
  std::vector<std::string> texts;
  std::string_view rest = kBuildKeys;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    texts.emplace_back(trimmed(rest.substr(0, comma)));
    // The last key has no comma after it, and remove_prefix(npos + 1) would remove nothing and
    // loop forever. For "a, b" the texts are "a" and "b"; empty pieces are left for
    // LoadTrustedKeys to skip.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return texts;
}

// The strings of the policy value (a single string is taken as one key); none when the key
// or the value is missing.
std::vector<std::string> policyKeyTexts() {
  auto key = platform::RegOpenKeyExW(platform::HKEY_ROOT::LOCAL_MACHINE, kPolicyKey,
                                     platform::RegAccess::Read, platform::RegView::Native);
  if (!key) return {};
  auto value = platform::RegQueryValueExW(*key, kTrustedKeysValue);
  if (!value) return {};
  if (value->type == platform::kRegMultiSz) return value->strings;
  if (value->type == platform::kRegSz) return {value->text};
  return {};
}

// Tools count serials by name, everything else by channel, so packages and deltas of one channel
// share a count. Both overloads must follow the same rule, or an accepted statement would be filed
// under another scope than the one CheckAnswer looks up.
std::pair<ReleaseScope, std::string> scopeOf(const Expectation& expected) {
  if (expected.type == kToolStatement) return {ReleaseScope::Tool, expected.name};
  return {ReleaseScope::Channel, expected.channel};
}
std::pair<ReleaseScope, std::string> scopeOf(const Statement& statement) {
  if (statement.Type == kToolStatement) return {ReleaseScope::Tool, statement.Name};
  return {ReleaseScope::Channel, statement.Channel};
}

// The caller must hold trust.mutex. The keys are read once, so a later change of the policy value
// has no effect in this run, and the log states the outcome once. The reference stays good until
// ResetForTests replaces the keys.
const TrustedKeys& trustedKeys(ProcessTrust& trust, const Logger& logger) {
  if (!trust.keys) {
    trust.keys = LoadTrustedKeys(logger);
    if (!trust.keys->configured) {
      logger.Log("releases are not signature-checked: no trusted release key is configured");
    } else {
      std::vector<std::string> ids;
      for (const PublicKey& key : trust.keys->keys) ids.push_back(key.id);
      logger.Log("release statements are checked against the trusted keys {}", FormatList(ids));
    }
  }
  return *trust.keys;
}

}  // namespace

TrustedKeys LoadTrustedKeys(const Logger& logger) {
  TrustedKeys trusted;
  auto take = [&](const std::vector<std::string>& texts, std::string_view source) {
    for (const std::string& raw : texts) {
      const std::string_view text = trimmed(raw);
      if (text.empty()) continue;
      // Set before the key is parsed: a malformed key still turns the checking on. If it is the
      // only one, the key list stays empty and statements are refused for an unknown key instead
      // of passing unchecked.
      trusted.configured = true;
      auto key = ParsePublicKey(text);
      if (!key) {
        logger.Log("the trusted release key {} of {} is ignored: {}", Quote(text), source,
                   key.error());
        continue;
      }
      // A key given both by the build and by the policy has the same id twice and is kept once.
      if (!trusted.Find(key->id)) trusted.keys.push_back(std::move(*key));
    }
  };
  take(buildKeyTexts(), "the build");
  // The policy adds to the built-in keys and does not replace them.
  take(policyKeyTexts(), fmt::format("the policy value HKLM\\{}\\{}", kPolicyKey, kTrustedKeysValue));
  return trusted;
}

// An empty optional means that no key is configured and nothing was checked; a refusal comes back
// as an error. Success keeps nothing yet: the release counts only after AcceptDownloadedFile or
// KeepAccepted.
Result<std::optional<AcceptedRelease>> CheckAnswer(
    const network::SignedReleaseStatement& signedStatement, const Expectation& expected,
    const Logger& logger) {
  ProcessTrust& trust = processTrust();
  std::lock_guard lock(trust.mutex);
  const TrustedKeys& keys = trustedKeys(trust, logger);
  if (!keys.configured) return std::optional<AcceptedRelease>();

  const auto [scope, name] = scopeOf(expected);
  std::optional<uint64_t> newest = configuration::GetAcceptedReleaseSerial(scope, name);
  // Serials kept in this run are not recorded before the install succeeds, so they are merged in
  // by hand. With 5 recorded and 8 kept for the same scope, a statement of serial 7 is refused
  // unless an older one is allowed.
  for (const AcceptedRelease& kept : trust.kept) {
    if (scopeOf(kept.statement) != std::pair(scope, name)) continue;
    if (!newest || kept.statement.Serial > *newest) newest = kept.statement.Serial;
  }
  auto accepted = CheckStatement(signedStatement, expected, keys,
                                 std::chrono::system_clock::now(), newest);
  if (!accepted) {
    logger.Log("{}", accepted.error());
    return accepted.error();
  }
  const Statement& statement = accepted->statement;
  std::string line =
      fmt::format("release statement of {} {} accepted: version {}, serial {}, key {}, expires {}",
                  statement.Type, statement.Name, statement.Version, statement.Serial,
                  accepted->keyId, statement.Expires);
  // insert reports whether the line is new, so a repeated check of the same statement stays quiet,
  // while a changed serial, key or expiry is logged again.
  if (trust.logged.insert(line).second) logger.WriteLine(line);
  return std::optional<AcceptedRelease>(std::move(*accepted));
}

Status AcceptDownloadedFile(const std::optional<AcceptedRelease>& release,
                            const std::string& path, const Logger& logger) {
  // Without an accepted release no key was configured, so there is nothing to compare the file
  // with.
  if (!release) return Ok();
  ASSIGN_OR_RETURN(int64_t size, utils::GetFileSize(path));
  ASSIGN_OR_RETURN(std::string sha256, utils::ComputeFileSHA256Checksum(NeverCancelled(), path));
  Status matches = MatchDownloadedFile(release->statement, static_cast<uint64_t>(size), sha256);
  if (!matches) {
    logger.Log("{}", matches.error());
    // Kept, the file would be taken up again by the next run.
    if (Status removed = utils::RemoveFile(path); !removed) {
      logger.Log("cannot remove {}: {}", path, removed.error());
    }
    return matches;
  }
  // Kept only now that the file itself matches, so a failed download does not raise the serial.
  // KeepAccepted takes the lock, which is why none is held here.
  KeepAccepted(*release);
  return Ok();
}

void KeepAccepted(const AcceptedRelease& release) {
  ProcessTrust& trust = processTrust();
  std::lock_guard lock(trust.mutex);
  trust.kept.push_back(release);
}

// To be called once the install has succeeded, since a recorded serial makes CheckAnswer refuse
// lower ones in later runs too.
Status RecordAcceptedReleases(const Logger& logger) {
  ProcessTrust& trust = processTrust();
  std::lock_guard lock(trust.mutex);
  std::map<std::pair<ReleaseScope, std::string>, uint64_t> highest;
  for (const AcceptedRelease& kept : trust.kept) {
    // A new map entry starts at 0, so kept serials 5, 9 and 7 of one scope end as 9 and are saved
    // once.
    uint64_t& serial = highest[scopeOf(kept.statement)];
    serial = std::max(serial, kept.statement.Serial);
  }
  for (const auto& [scope, serial] : highest) {
    // A failed save returns before the list is cleared, so another call tries all the scopes
    // again.
    ASSIGN_OR_RETURN(bool written, configuration::SaveAcceptedReleaseSerial(
                                       scope.first, scope.second, serial, logger));
    if (written) {
      logger.Log("accepted release serial {} of {} {} recorded", serial,
                 scope.first == ReleaseScope::Tool ? "tool" : "channel", scope.second);
    }
  }
  trust.kept.clear();
  return Ok();
}

void LogUnsignedPackageFile(const std::string& path, const Logger& logger) {
  ProcessTrust& trust = processTrust();
  std::lock_guard lock(trust.mutex);
  // With no key configured nothing is checked at all, and trustedKeys has already said so.
  if (!trustedKeys(trust, logger).configured) return;
  logger.Log("package file {} is installed without a release statement: a file named on the "
             "command line is the administrator's choice",
             path);
}

// Passing nullopt makes the next use load the keys afresh; passing a value replaces the build and
// policy keys.
void ResetForTests(std::optional<TrustedKeys> keys) {
  ProcessTrust& trust = processTrust();
  std::lock_guard lock(trust.mutex);
  trust.keys = std::move(keys);
  trust.kept.clear();
  trust.logged.clear();
}

}  // namespace tolvar::release
