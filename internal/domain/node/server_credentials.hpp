#pragma once

#include <string>
#include <string_view>

namespace tavok::domain::node {

// The HMAC keys of the server-credential derivations. Node agents derive the
// same credentials from the same token hash, so these must be byte for byte
// the keys the agents are configured with; they come from the configuration
// (node.credentials.*), never from code.
struct ServerCredentialKeys {
  std::string TrojanServerPassword;       // keys GenerateTrojanServerPassword
  std::string ShadowsocksServerPassword;  // keys GenerateShadowsocksServerPassword (classic methods)
  std::string SS2022ServerKey;            // keys GenerateSS2022ServerKey
};

// True for the three "2022-blake3-" methods.
bool IsSS2022Method(std::string_view method);
// 16 for "2022-blake3-aes-128-gcm", 32 for the other two 2022 methods, 0
// for every other text.
int GetSS2022KeySize(std::string_view method);

// A node's own server password or Shadowsocks 2022 key, derived on demand
// from its agent-token hash (the 64 hex characters as stored are the HMAC
// message) and never stored. Every derivation answers the empty text when
// it has nothing to derive from. Immutable; safe to share between threads.
class NodeServerCredentials {
 public:
  explicit NodeServerCredentials(ServerCredentialKeys keys) : keys_(std::move(keys)) {}

  // 64 lowercase hex characters of the HMAC.
  std::string GenerateTrojanServerPassword(std::string_view token_hash) const;
  // The 2022 key for a 2022 method; otherwise 64 lowercase hex characters,
  // the same for every classic method.
  std::string GenerateShadowsocksServerPassword(std::string_view token_hash, std::string_view method) const;
  // The first GetSS2022KeySize(method) bytes of the HMAC in padded standard
  // base64 (24 or 44 characters); empty for any other method.
  std::string GenerateSS2022ServerKey(std::string_view token_hash, std::string_view method) const;

 private:
  ServerCredentialKeys keys_;
};

}  // namespace tavok::domain::node
