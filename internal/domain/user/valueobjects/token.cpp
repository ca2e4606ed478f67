/*
 * Builds tokens from fresh random bytes or from text a user sends back, pairing each with the
 * SHA-256 of its text. Verify hashes a candidate the same way, so only hashes are compared.
 */
#include "internal/domain/user/valueobjects/token.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::domain::user::valueobjects {

namespace {

constexpr std::size_t kTokenBytes = 32;
// Counted in characters: 32 hex digits are 16 bytes, half of what GenerateToken writes.
constexpr std::size_t kMinTokenLength = 32;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Token GenerateToken() {
  std::string value;
  try {
    value = ::tavok::shared::utils::RandomHex(kTokenBytes);
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to generate random token");
  }
  // Hashes the 64 hex characters, not the 32 bytes behind them, because Verify only has the text.
  std::string hash = ::tavok::shared::utils::SHA256Hex(value);
  return Token(std::move(value), std::move(hash));
}

Token NewTokenFromValue(std::string_view value) {
  if (value.empty()) throw ::tavok::shared::errors::Error("token cannot be empty");
  if (value.size() < kMinTokenLength) throw ::tavok::shared::errors::Error("token must be at least 32 characters long");
  for (char c : value)
    if (!IsHex(c)) throw ::tavok::shared::errors::Error("token must be a valid hexadecimal string");
  // The case is kept: AB and ab both pass the check but hash differently.
  return Token(std::string(value), ::tavok::shared::utils::SHA256Hex(value));
}

bool Token::Verify(std::string_view plain) const {
  return ::tavok::shared::utils::ConstantTimeEquals(::tavok::shared::utils::SHA256Hex(plain), hash_);
}

}  // namespace tavok::domain::user::valueobjects
