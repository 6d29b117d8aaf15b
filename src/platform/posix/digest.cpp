/*
 * Incremental hashing on OpenSSL's EVP interface. A lower-case algorithm name is resolved to an
 * EVP_MD, Create starts a context for it, Update feeds bytes in pieces, and Final returns the
 * digest and restarts the context, so one object can hash several inputs in turn.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

namespace tolvar::platform {

namespace {

const EVP_MD* DigestByName(std::string_view algorithm) {
  if (algorithm == "md5") return EVP_md5();
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

struct Digest::State {
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so a State whose context could not be allocated is destroyed
  // normally.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Result<Digest> Digest::Create(std::string_view algorithm) {
  const EVP_MD* md = DigestByName(algorithm);
  if (!md) return Errorf("Unsupported hashing algorithm: {}", algorithm);
  auto state = std::make_unique<State>();
  state->md = md;
  state->ctx = EVP_MD_CTX_new();
  if (!state->ctx || EVP_DigestInit_ex(state->ctx, md, nullptr) != 1) {
    return Errorf("cannot initialise the {} digest", algorithm);
  }
  return Digest(std::move(state));
}

bool Digest::IsSupported(std::string_view algorithm) { return DigestByName(algorithm) != nullptr; }

Digest::Digest(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because unique_ptr can delete State only where the type is complete.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::Update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::vector<uint8_t> Digest::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &size);
  // A finished context takes no more data until it is initialised again.
  Reset();
  return {out, out + size};
}

void Digest::Reset() { EVP_DigestInit_ex(state_->ctx, state_->md, nullptr); }

}  // namespace tolvar::platform
