#pragma once

#include <string>
#include <string_view>

namespace tavok::domain::user::valueobjects {

// A one-time token as mailed to a user (e-mail verification, password
// reset). Only Hash is ever stored: the lowercase hex SHA-256 of the token
// text exactly as written.
class Token {
 public:
  const std::string& Value() const { return value_; }
  const std::string& Hash() const { return hash_; }
  // Whether the SHA-256 hex of `plain` (as received, no case folding) is the
  // stored hash.
  bool Verify(std::string_view plain) const;

  friend Token GenerateToken();
  friend Token NewTokenFromValue(std::string_view value);

 private:
  Token(std::string value, std::string hash) : value_(std::move(value)), hash_(std::move(hash)) {}
  std::string value_;
  std::string hash_;
};

// 32 secure random bytes as 64 lowercase hex characters. Throws
// errors::Error "failed to generate random token: ..." when the random source
// fails.
Token GenerateToken();

// Checks the form of a token received from a user (at least 32 hexadecimal
// characters, either case) and computes its hash; throws errors::Error with
// the reason when it is refused.
Token NewTokenFromValue(std::string_view value);

}  // namespace tavok::domain::user::valueobjects
