#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/user/password_hasher.hpp"

namespace tavok::infrastructure::auth {

// The cost actually used for a configured one: the value when it lies in
// 4..31, else 10.
int EffectiveBcryptCost(std::int64_t configured);

// bcrypt over libxcrypt. Thread-safe: every call has its own work area.
class BcryptPasswordHasher : public domain::user::PasswordHasher {
 public:
  explicit BcryptPasswordHasher(std::int64_t configured_cost);

  int Cost() const { return cost_; }

  // A "$2b$" hash at Cost() with a fresh random salt. A password over 72
  // bytes, or one holding a NUL byte, is refused rather than cut short:
  // "failed to generate password hash: <reason>".
  std::string Hash(std::string_view password) const override;

  // Accepts "$2a$", "$2b$" and "$2y$" hashes. Throws errors::Error "password
  // verification failed" on a mismatch or a hash that cannot be read.
  void Verify(std::string_view password, std::string_view hash) const override;

 private:
  int cost_;
};

}  // namespace tavok::infrastructure::auth
