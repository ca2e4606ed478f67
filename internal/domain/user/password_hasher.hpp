#pragma once

#include <string>
#include <string_view>

namespace tavok::domain::user {

// Hashes and checks passwords for the User aggregate. Implementations are
// immutable and safe to call from any thread.
class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;

  // The hash text to store; throws on failure.
  virtual std::string Hash(std::string_view password) const = 0;

  // Returns when the password matches the hash; throws when it does not or
  // when the hash cannot be read.
  virtual void Verify(std::string_view password, std::string_view hash) const = 0;
};

}  // namespace tavok::domain::user
