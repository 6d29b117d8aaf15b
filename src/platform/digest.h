// Message digests of the system's cryptography library (MD5, SHA-1, SHA-256, SHA-512),
// computed over data given in pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvar::platform {

class Digest {
 public:
  // `algorithm` is "md5", "sha1", "sha256" or "sha512"; any other name is an error.
  static Result<Digest> Create(std::string_view algorithm);
  static bool IsSupported(std::string_view algorithm);

  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void Update(std::span<const uint8_t> data);
  // The digest of everything given since the creation or the last Final or Reset; the next
  // Update starts a new digest.
  std::vector<uint8_t> Final();
  void Reset();

  struct State;

 private:
  explicit Digest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvar::platform
