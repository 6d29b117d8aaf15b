// Signature verification by the system's cryptography library: ECDSA over the NIST P-256
// curve with SHA-256, the one modern scheme that both backends verify (OpenSSL on Linux,
// BCrypt on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace tolvar::platform {

// A public key is the curve point in uncompressed form: the byte 0x04, then X and Y, 32 bytes
// each, big-endian.
inline constexpr size_t kP256PublicKeySize = 65;
// A signature is r then s, 32 bytes each, big-endian: the form BCrypt takes and gives
// (OpenSSL's DER form is made from it where needed).
inline constexpr size_t kP256SignatureSize = 64;

// An error when `publicKey` is not a point of the curve in the form above.
Status CheckP256PublicKey(std::span<const uint8_t> publicKey);

// Whether `signature` is a valid signature of `message` (hashed here with SHA-256) by
// `publicKey`. A signature of another length is not valid; a key that is not a point of the
// curve is an error.
Result<bool> VerifyP256Signature(std::span<const uint8_t> publicKey,
                                 std::span<const uint8_t> message,
                                 std::span<const uint8_t> signature);

}  // namespace tolvar::platform
