// Message digests through the system's cryptography library (BCrypt).
#include <windows.h>
#include <bcrypt.h>

#include "platform/digest.h"
#include "platform/win32/win32.h"

namespace tolvar::platform {

namespace {

// The match is exact and case-sensitive, so "SHA256" gives nullptr. Create and IsSupported both
// ask here, so a name added to this list becomes available through both.
const wchar_t* AlgorithmId(std::string_view algorithm) {
  if (algorithm == "md5") return BCRYPT_MD5_ALGORITHM;
  if (algorithm == "sha1") return BCRYPT_SHA1_ALGORITHM;
  if (algorithm == "sha256") return BCRYPT_SHA256_ALGORITHM;
  if (algorithm == "sha512") return BCRYPT_SHA512_ALGORITHM;
  return nullptr;
}

}  // namespace

// Owns both handles. The hash is destroyed before the provider it was created from is closed, and
// a null handle is skipped, so Create can return early with a half-built state.
struct Digest::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The digest size in bytes, read from the provider in Create: 32 for sha256, for instance. Final
  // and Reset size their buffers by it.
  ULONG length = 0;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Result<Digest> Digest::Create(std::string_view algorithm) {
  const wchar_t* id = AlgorithmId(algorithm);
  if (!id) return Errorf("Unsupported hashing algorithm: {}", algorithm);
  auto state = std::make_unique<State>();
  // The hash object is reusable: Final leaves it ready for the next digest.
  if (::BCryptOpenAlgorithmProvider(&state->algorithm, id, nullptr, BCRYPT_HASH_REUSABLE_FLAG) != 0) {
    return Errorf("cannot initialise the {} digest", algorithm);
  }
  ULONG got = 0;
  if (::BCryptGetProperty(state->algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&state->length),
                          sizeof state->length, &got, 0) != 0 ||
      ::BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0,
                         BCRYPT_HASH_REUSABLE_FLAG) != 0) {
    return Errorf("cannot initialise the {} digest", algorithm);
  }
  return Digest(std::move(state));
}

bool Digest::IsSupported(std::string_view algorithm) { return AlgorithmId(algorithm) != nullptr; }

Digest::Digest(std::unique_ptr<State> state) : state_(std::move(state)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::Update(std::span<const uint8_t> data) {
  // BCryptHashData takes at most 4 GB at a time.
  while (!data.empty()) {
    // The piece is capped at 1 GiB, which fits a ULONG: 2.5 GiB of data goes in as 1, 1 and 0.5
    // GiB. An empty span skips the loop and leaves the digest as it was.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    ::BCryptHashData(state_->hash, const_cast<PUCHAR>(data.data()), chunk, 0);
    data = data.subspan(chunk);
  }
}

// Returns the raw bytes of the digest, not hex text. The same object can then take Update calls
// for a new message.
std::vector<uint8_t> Digest::Final() {
  std::vector<uint8_t> out(state_->length);
  ::BCryptFinishHash(state_->hash, out.data(), state_->length, 0);
  return out;
}

void Digest::Reset() {
  // Finishing a reusable hash starts it anew.
  std::vector<uint8_t> discarded(state_->length);
  ::BCryptFinishHash(state_->hash, discarded.data(), state_->length, 0);
}

}  // namespace tolvar::platform
