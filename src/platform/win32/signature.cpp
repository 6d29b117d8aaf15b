// ECDSA P-256 verification through the system's cryptography library (BCrypt), which takes
// the public key as an ECC public blob and the signature as r‖s.
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "platform/digest.h"
#include "platform/signature.h"

namespace tolvar::platform {

namespace {

Error notAKey() {
  return Error("not a P-256 public key (65 bytes: 0x04, X and Y of a point of the curve)");
}

class EcdsaKey {
 public:
  EcdsaKey() = default;
  EcdsaKey(const EcdsaKey&) = delete;
  EcdsaKey& operator=(const EcdsaKey&) = delete;
  ~EcdsaKey() {
    if (key_) ::BCryptDestroyKey(key_);
    if (algorithm_) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }

  Status Import(std::span<const uint8_t> publicKey) {
    if (publicKey.size() != kP256PublicKeySize || publicKey[0] != 0x04) return notAKey();
    if (::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0) {
      return Error("cannot open the ECDSA P-256 provider");
    }
    // The blob is its header followed by X and Y, without the leading 0x04.
    std::vector<uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, publicKey.data() + 1, 64);
    if (::BCryptImportKeyPair(algorithm_, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key_, blob.data(),
                              static_cast<ULONG>(blob.size()), 0) != 0) {
      key_ = nullptr;
      return notAKey();
    }
    return Ok();
  }

  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

}  // namespace

Status CheckP256PublicKey(std::span<const uint8_t> publicKey) {
  EcdsaKey key;
  return key.Import(publicKey);
}

Result<bool> VerifyP256Signature(std::span<const uint8_t> publicKey,
                                 std::span<const uint8_t> message,
                                 std::span<const uint8_t> signature) {
  EcdsaKey key;
  RETURN_IF_ERROR(key.Import(publicKey));
  if (signature.size() != kP256SignatureSize) return false;
  ASSIGN_OR_RETURN(Digest sha256, Digest::Create("sha256"));
  sha256.Update(message);
  std::vector<uint8_t> hash = sha256.Final();
  const NTSTATUS status =
      ::BCryptVerifySignature(key.get(), nullptr, hash.data(), static_cast<ULONG>(hash.size()),
                              const_cast<PUCHAR>(signature.data()),
                              static_cast<ULONG>(signature.size()), 0);
  // Any other status (STATUS_INVALID_SIGNATURE, or a parameter refused for r or s out of range)
  // leaves the signature unproven.
  return status == 0;
}

}  // namespace tolvar::platform
