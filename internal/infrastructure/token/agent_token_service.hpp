#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/forward/agent_token_generator.hpp"

namespace tavok::infrastructure::token {

// Forward-agent tokens signed with HMAC-SHA256 under the configured
// forward.token_signing_secret. Immutable after construction; instances
// built from the same key are interchangeable and safe from any thread.
class AgentTokenService final : public domain::forward::AgentTokenGenerator {
 public:
  explicit AgentTokenService(std::string secret) : secret_(std::move(secret)) {}

  domain::forward::AgentToken Generate(std::string_view short_id, std::string_view nonce) const override;
  domain::forward::AgentToken Issue(std::string_view short_id) const override;
  std::string HashToken(std::string_view token) const override;
  std::string ParseTokenSID(std::string_view token) const override;
  std::string Verify(std::string_view token, std::string_view nonce) const override;

 private:
  // 22 characters: the first 16 bytes of the HMAC, URL-safe base64 without
  // padding.
  std::string computeSignature(std::string_view short_id, std::string_view nonce) const;

  std::string secret_;
};

std::shared_ptr<AgentTokenService> NewAgentTokenService(std::string secret);

}  // namespace tavok::infrastructure::token
