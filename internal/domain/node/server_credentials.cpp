/*
 * Derives a node's server passwords and keys from its agent-token hash with HMAC-SHA256, each kind
 * under its own key. The Shadowsocks derivation chooses its form by method: a 2022 method is
 * passed on to GenerateSS2022ServerKey, any other text gets a hex digest. GetSS2022KeySize alone
 * decides here which methods count as 2022 ones, with 0 meaning none.
 */
#include "internal/domain/node/server_credentials.hpp"

#include "internal/shared/utils/crypto.hpp"

namespace tavok::domain::node {

namespace utils = ::tavok::shared::utils;

bool IsSS2022Method(std::string_view method) { return GetSS2022KeySize(method) != 0; }

int GetSS2022KeySize(std::string_view method) {
  if (method == "2022-blake3-aes-128-gcm") return 16;
  if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305") return 32;
  return 0;
}

std::string NodeServerCredentials::GenerateTrojanServerPassword(std::string_view token_hash) const {
  if (token_hash.empty()) return {};
  return utils::HMACSHA256Hex(keys_.TrojanServerPassword, token_hash);
}

std::string NodeServerCredentials::GenerateShadowsocksServerPassword(std::string_view token_hash,
                                                                     std::string_view method) const {
  if (token_hash.empty()) return {};
  if (IsSS2022Method(method)) return GenerateSS2022ServerKey(token_hash, method);
  return utils::HMACSHA256Hex(keys_.ShadowsocksServerPassword, token_hash);
}

std::string NodeServerCredentials::GenerateSS2022ServerKey(std::string_view token_hash, std::string_view method) const {
  const int size = GetSS2022KeySize(method);
  if (token_hash.empty() || size == 0) return {};
  // The raw digest of 32 bytes, not its hex text: size 32 takes it whole, size 16 its first half.
  const std::string mac = utils::HMACSHA256(keys_.SS2022ServerKey, token_hash);
  return utils::Base64Encode(std::string_view(mac).substr(0, static_cast<std::size_t>(size)));
}

}  // namespace tavok::domain::node
