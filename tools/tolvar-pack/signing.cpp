/*
 * Makes P-256 key pairs and signs statements with them through OpenSSL. Both public functions read
 * the public point back from the private key and compute the identifier from it, so a key gets its
 * identifier the same way when it is made and when it signs. Nothing is kept between calls:
 * signing reads the key file anew each time. OpenSSL objects sit in unique_ptrs, so every early
 * return frees them.
 */
#include "signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "common/model/json_fields.h"
#include "common/release/release.h"
#include "common/utils/files.h"
#include "platform/files.h"
#include "platform/signature.h"

namespace tolvar::pack {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Reports the oldest entry of this thread's OpenSSL error queue, then empties the queue so that
// leftovers can't be blamed for a later failure. With an empty queue the code is 0 and the text
// stays "unknown error".
Error openSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Errorf("{}: {}", what, text);
}

Result<std::vector<uint8_t>> publicPoint(EVP_PKEY* key) {
  std::vector<uint8_t> point(platform::kP256PublicKeySize);
  size_t length = 0;
  // The length must match exactly, because the encoding can vary: an uncompressed P-256 point
  // takes 65 bytes (04, x, y), a compressed one 33.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length) != 1 ||
      length != point.size()) {
    return openSslError("cannot read the public key");
  }
  return point;
}

Result<PkeyPtr> loadPrivateKey(const std::string& path) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> pem, utils::Read(path));
  // The BIO reads straight from `pem` without copying, so `pem` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
              &EVP_PKEY_free);
  if (!key) return openSslError(fmt::format("{} is not a private key", path));
  char group[64] = {};
  size_t length = 0;
  // The key type is tested first, since an RSA key, for example, has no group name to ask for.
  // "prime256v1" is OpenSSL's name for P-256.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1 ||
      std::string_view(group) != "prime256v1") {
    ERR_clear_error();
    return Errorf("{} is not a P-256 key", path);
  }
  return key;
}

}  // namespace

Result<PublicKeyText> GenerateKeyFile(const std::string& privateKeyPath) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  if (!key) return openSslError("cannot make a key pair");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return openSslError("cannot encode the private key");
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so `bio` has to stay alive until the write below is
  // done.
  const long size = BIO_get_mem_data(bio.get(), &data);
  // Created new, for its owner only, before a byte of the key is written.
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::Open(privateKeyPath,
                                        platform::kOpenWriteOnly | platform::kOpenCreate |
                                            platform::kOpenExclusive | platform::kOpenNoLink,
                                        0600));
  RETURN_IF_ERROR(platform::SetFilePermissions(privateKeyPath, 0600));
  RETURN_IF_ERROR(file.Write(std::string_view(data, static_cast<size_t>(size))));
  RETURN_IF_ERROR(file.Sync());
  RETURN_IF_ERROR(file.Close());
  ASSIGN_OR_RETURN(std::vector<uint8_t> point, publicPoint(key.get()));
  return PublicKeyText{json::EncodeBase64(point), release::KeyIdOf(point)};
}

Result<network::SignedReleaseStatement> SignStatement(const std::string& privateKeyPath,
                                                      std::string_view statement) {
  ASSIGN_OR_RETURN(PkeyPtr key, loadPrivateKey(privateKeyPath));
  ASSIGN_OR_RETURN(std::vector<uint8_t> point, publicPoint(key.get()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  const auto* message = reinterpret_cast<const unsigned char*>(statement.data());
  size_t length = 0;
  // With no output buffer, EVP_DigestSign only reports the largest size a signature can take.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message, statement.size()) != 1) {
    return openSslError("cannot sign");
  }
  std::vector<uint8_t> der(length);
  // This call sets `length` to the real size, often below the maximum (say 70 of 72 bytes), so the
  // parsing below uses `length` and not `der.size()`.
  if (EVP_DigestSign(context.get(), der.data(), &length, message, statement.size()) != 1) {
    return openSslError("cannot sign");
  }
  // OpenSSL gives DER; statements carry r‖s, the form that both engines' libraries verify.
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), &ECDSA_SIG_free);
  if (!sig) return openSslError("cannot read the signature");
  std::vector<uint8_t> signature(platform::kP256SignatureSize);
  // DER drops leading zeros, so each number is padded on the left to 32 bytes: a 31-byte r becomes
  // 00 and its 31 bytes, and s still starts at offset 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), signature.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), signature.data() + 32, 32) != 32) {
    return openSslError("cannot encode the signature");
  }
  return network::SignedReleaseStatement{
      json::EncodeBase64(std::vector<uint8_t>(statement.begin(), statement.end())),
      json::EncodeBase64(signature), release::KeyIdOf(point)};
}

}  // namespace tolvar::pack
