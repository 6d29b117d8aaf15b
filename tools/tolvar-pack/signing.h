// The vendor's side of signed releases: a signing key pair (the private key in a PEM file
// that only its owner may read) and release statements signed with it, ECDSA P-256 with
// SHA-256, the signature as r‖s.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "common/network/api.h"

namespace tolvar::pack {

// The public half of a key pair: its text form (Base64 of the uncompressed point) and its
// identifier, as the engine's trusted keys are written.
struct PublicKeyText {
  std::string text;
  std::string id;
};

// Makes a new key pair and writes the private key to `privateKeyPath`, created for its owner
// only; an existing file is never replaced.
Result<PublicKeyText> GenerateKeyFile(const std::string& privateKeyPath);

// Signs the exact bytes of `statement` with the private key in `privateKeyPath`: the
// statement and the signature in Base64, with the key's identifier.
Result<network::SignedReleaseStatement> SignStatement(const std::string& privateKeyPath,
                                                      std::string_view statement);

}  // namespace tolvar::pack
