#pragma once

#include <string>
#include <string_view>

namespace tavok::domain::shared::services {

// A freshly issued secret and the hash that is stored in its place.
struct GeneratedToken {
  std::string token;
  std::string hash;
};

// Issues API tokens and checks them against stored hashes.
class TokenGenerator {
 public:
  virtual ~TokenGenerator() = default;

  // "<prefix>_<43 characters of unpadded base64url>" (32 random bytes) and
  // its hash. Throws errors::Error "failed to generate random bytes: ..."
  // when the random source fails.
  virtual GeneratedToken GenerateAPIToken(std::string_view prefix) = 0;
  // Lowercase hex SHA-256 of the whole token text (64 characters).
  virtual std::string HashToken(std::string_view token) const = 0;
  // Whether the token's hash equals `hash`.
  virtual bool VerifyToken(std::string_view plain_token, std::string_view hash) const = 0;
};

// Stateless; one instance may be shared by every thread.
class DefaultTokenGenerator final : public TokenGenerator {
 public:
  GeneratedToken GenerateAPIToken(std::string_view prefix) override;
  std::string HashToken(std::string_view token) const override;
  bool VerifyToken(std::string_view plain_token, std::string_view hash) const override;
};

// Prefixed hex tokens of the subscription API: "<prefix><64 lowercase hex>"
// (32 random bytes, no separator), hashed like API tokens. Stateless.
class PrefixedHexTokenGenerator {
 public:
  // Throws errors::Error "failed to generate random bytes: ..." when the
  // random source fails.
  GeneratedToken Generate(std::string_view prefix) const;
  std::string Hash(std::string_view token) const;
  // A hash of another length never matches; otherwise the hashes are
  // compared in constant time.
  bool Verify(std::string_view plain_token, std::string_view hash) const;
};

}  // namespace tavok::domain::shared::services
