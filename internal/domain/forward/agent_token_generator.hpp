#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/domain/forward/forward_agent.hpp"

namespace tavok::domain::forward {

// Issues, derives and checks forward-agent tokens: "fwd_" + the agent's
// public id + "_" + a 22-character keyed signature over the public id and
// the agent's nonce. The same public id and nonce always give the same
// token, so the plain token is never stored: whoever must show or send it
// again derives it from the agent's row. Issuing draws a new nonce, which
// revokes every token signed with the old one.
class AgentTokenGenerator {
 public:
  virtual ~AgentTokenGenerator() = default;

  // The agent's token under the given nonce, its hash, and the nonce.
  virtual AgentToken Generate(std::string_view short_id, std::string_view nonce) const = 0;
  // A token under a fresh random nonce.
  virtual AgentToken Issue(std::string_view short_id) const = 0;
  // Lowercase hex SHA-256 of the whole token text.
  virtual std::string HashToken(std::string_view token) const = 0;
  // The public id named by a well-formed token, without checking the
  // signature. Throws errors::Error "token cannot be empty", "invalid token
  // prefix" or "invalid token format".
  virtual std::string ParseTokenSID(std::string_view token) const = 0;
  // The public id a token was issued for, when its signature matches the
  // given nonce (the nonce stored with the agent it names). Throws the
  // errors of ParseTokenSID or "invalid token signature".
  virtual std::string Verify(std::string_view token, std::string_view nonce) const = 0;
};

// Issue of the given generator, as the function NewForwardAgent takes.
inline TokenGenerator IssueWith(std::shared_ptr<const AgentTokenGenerator> generator) {
  return [generator = std::move(generator)](const std::string& sid) { return generator->Issue(sid); };
}

}  // namespace tavok::domain::forward
