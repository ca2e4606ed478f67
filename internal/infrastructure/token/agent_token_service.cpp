/*
 * Makes and checks tokens built as prefix, public id, underscore and signature, so the id can be
 * read back from the token itself. The signature is a shortened HMAC over the prefix and id, plus
 * the nonce when there is one. Verify parses the id, signs it again with the nonce its caller
 * passes and compares, so a token made with another nonce fails.
 */
#include "internal/infrastructure/token/agent_token_service.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::infrastructure::token {

namespace errors = ::tavok::shared::errors;
namespace utils = ::tavok::shared::utils;
using domain::forward::AgentToken;

namespace {

constexpr std::string_view kPrefix = "fwd_";
// 16 bytes are 128 bits: 21 characters of 6 bits and a 22nd for the last 2. Change it together
// with kSignedBytes, because parsing cuts the token by this length.
constexpr std::size_t kSignatureLength = 22;
constexpr std::size_t kSignedBytes = 16;
// Prefix, at least one character of public id, separator, signature.
constexpr std::size_t kMinTokenLength = kPrefix.size() + 1 + 1 + kSignatureLength;
constexpr std::size_t kNonceBytes = 16;

}  // namespace

std::shared_ptr<AgentTokenService> NewAgentTokenService(std::string secret) {
  return std::make_shared<AgentTokenService>(std::move(secret));
}

std::string AgentTokenService::computeSignature(std::string_view short_id, std::string_view nonce) const {
  // The nonce follows a colon, which no public id holds, so no two
  // (id, nonce) pairs sign the same text.
  std::string text = std::string(kPrefix) + std::string(short_id);
  if (!nonce.empty()) text += ":" + std::string(nonce);
  const std::string mac = utils::HMACSHA256(secret_, text);
  return utils::Base64URLEncode(std::string_view(mac).substr(0, kSignedBytes), false);
}

AgentToken AgentTokenService::Generate(std::string_view short_id, std::string_view nonce) const {
  std::string plain = std::string(kPrefix) + std::string(short_id) + "_" + computeSignature(short_id, nonce);
  // Hashed before the return statement moves plain away; the hash covers the whole token, prefix
  // and signature included.
  std::string hash = HashToken(plain);
  return {std::move(plain), std::move(hash), std::string(nonce)};
}

AgentToken AgentTokenService::Issue(std::string_view short_id) const {
  return Generate(short_id, utils::RandomHex(kNonceBytes));
}

std::string AgentTokenService::HashToken(std::string_view token) const { return utils::SHA256Hex(token); }

std::string AgentTokenService::ParseTokenSID(std::string_view token) const {
  if (token.empty()) throw errors::Error("token cannot be empty");
  if (token.substr(0, kPrefix.size()) != kPrefix) throw errors::Error("invalid token prefix");
  // The separator is found by its distance from the end: public ids hold
  // underscores of their own.
  if (token.size() < kMinTokenLength || token[token.size() - kSignatureLength - 1] != '_') {
    throw errors::Error("invalid token format");
  }
  // With id "a_b" the token has 4 + 3 + 1 + 22 = 30 characters, so this takes 30 - 22 - 1 - 4 = 3
  // characters from position 4.
  return std::string(token.substr(kPrefix.size(), token.size() - kSignatureLength - 1 - kPrefix.size()));
}

std::string AgentTokenService::Verify(std::string_view token, std::string_view nonce) const {
  std::string short_id = ParseTokenSID(token);
  // Cannot underflow: ParseTokenSID has already thrown for a token shorter than the minimum.
  const std::string_view provided = token.substr(token.size() - kSignatureLength);
  if (!utils::ConstantTimeEquals(computeSignature(short_id, nonce), provided)) {
    throw errors::Error("invalid token signature");
  }
  return short_id;
}

}  // namespace tavok::infrastructure::token
