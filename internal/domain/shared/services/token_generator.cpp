/*
 * Issues random tokens in two text forms and checks them by hashing again. The hash covers the
 * complete text, prefix included, so a token must be presented exactly as issued to match.
 */
#include "internal/domain/shared/services/token_generator.hpp"

#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::domain::shared::services {
namespace {

namespace utils = ::tavok::shared::utils;

// 32 bytes are 256 bits: at 6 bits a character that rounds up to 43 base64url characters, at 4
// bits it is exactly 64 hex digits.
constexpr std::size_t kTokenBytes = 32;

}  // namespace

GeneratedToken DefaultTokenGenerator::GenerateAPIToken(std::string_view prefix) {
  std::string token(prefix);
  token += '_';
  token += utils::Base64URLEncode(utils::RandomBytes(kTokenBytes), /*padded=*/false);
  // Hashed before the return moves the text out of token.
  std::string hash = HashToken(token);
  return GeneratedToken{std::move(token), std::move(hash)};
}

std::string DefaultTokenGenerator::HashToken(std::string_view token) const { return utils::SHA256Hex(token); }

bool DefaultTokenGenerator::VerifyToken(std::string_view plain_token, std::string_view hash) const {
  return utils::ConstantTimeEquals(HashToken(plain_token), hash);
}

GeneratedToken PrefixedHexTokenGenerator::Generate(std::string_view prefix) const {
  std::string token(prefix);
  token += utils::RandomHex(kTokenBytes);
  std::string hash = Hash(token);
  return GeneratedToken{std::move(token), std::move(hash)};
}

std::string PrefixedHexTokenGenerator::Hash(std::string_view token) const { return utils::SHA256Hex(token); }

bool PrefixedHexTokenGenerator::Verify(std::string_view plain_token, std::string_view hash) const {
  const std::string computed = Hash(plain_token);
  // This early exit depends on the stored hash's length alone, not on its characters.
  if (computed.size() != hash.size()) return false;
  return utils::ConstantTimeEquals(computed, hash);
}

}  // namespace tavok::domain::shared::services
