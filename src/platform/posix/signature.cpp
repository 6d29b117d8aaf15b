// ECDSA P-256 verification through OpenSSL's EVP interface.
#include "platform/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace tolvar::platform {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The single error for every way an import can fail, whether wrong size, wrong first byte or a
// point off the curve, so callers need not tell them apart.
Error notAKey() {
  return Error("not a P-256 public key (65 bytes: 0x04, X and Y of a point of the curve)");
}

// Turns the raw 65 bytes into an OpenSSL key. Both public functions come through here, so they
// accept exactly the same keys.
Result<PkeyPtr> importKey(std::span<const uint8_t> publicKey) {
  // The size is compared first, so an empty span never has its first byte read.
  if (publicKey.size() != kP256PublicKeySize || publicKey[0] != 0x04) return notAKey();
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
  // The parameters only point at the caller's bytes, so publicKey must stay alive until
  // EVP_PKEY_fromdata has returned. The const_casts are there because the constructors take
  // non-const pointers.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(publicKey.data()), publicKey.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // OpenSSL keeps its errors in a queue per thread. Entries left here would show up in a later,
    // unrelated check of that queue.
    ERR_clear_error();
    return notAKey();
  }
  PkeyPtr key(raw, &EVP_PKEY_free);
  // Decoding checks the point; the public check says so explicitly.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return notAKey();
  }
  return key;
}

// OpenSSL verifies the DER form (a SEQUENCE of the two INTEGERs r and s).
std::vector<uint8_t> derSignature(std::span<const uint8_t> signature) {
  // Reads 64 bytes without a size check, r from the first 32 and s from the last 32, both
  // big-endian. The caller must have compared the size before.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On every failure they still
  // belong to this function and are freed here; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // With a null pointer i2d_ECDSA_SIG allocates the buffer itself, hence the copy and the
  // OPENSSL_free. The length varies, because DER drops leading zero bytes and adds one where the
  // top bit is set.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return {};
  std::vector<uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

Status CheckP256PublicKey(std::span<const uint8_t> publicKey) {
  ASSIGN_OR_RETURN(PkeyPtr key, importKey(publicKey));
  return Ok();
}

// An unusable key is an error, while a signature that does not match, or has the wrong size, is a
// plain false.
Result<bool> VerifyP256Signature(std::span<const uint8_t> publicKey,
                                 std::span<const uint8_t> message,
                                 std::span<const uint8_t> signature) {
  ASSIGN_OR_RETURN(PkeyPtr key, importKey(publicKey));
  if (signature.size() != kP256SignatureSize) return false;
  const std::vector<uint8_t> der = derSignature(signature);
  if (der.empty()) return Error("cannot encode the signature");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    ERR_clear_error();
    return Error("cannot start the signature verification");
  }
  // 1: valid; 0: not valid; below 0: a malformed signature, which is not valid either.
  const int verified =
      EVP_DigestVerify(context.get(), der.data(), der.size(), message.data(), message.size());
  ERR_clear_error();
  return verified == 1;
}

}  // namespace tolvar::platform
