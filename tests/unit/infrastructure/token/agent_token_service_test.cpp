/*
 * Checks how agent tokens are derived, issued and verified. A token is "fwd_", the public id, "_"
 * and a signature that changes with the key, the id and the nonce. Generate is repeatable for a
 * given nonce, while Issue brings a new nonce with each call. Verify needs the nonce that belongs
 * to the token, so replacing the stored nonce is what shuts out the earlier token.
 */
#include "internal/infrastructure/token/agent_token_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/domain/forward/forward_agent.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "tests/support/errors.hpp"

namespace tavok::infrastructure::token {
namespace {

const std::string kKey = "forward-token-signing-key-0123456789abcdef";
const std::string kSID = "fa_Ab3dE6gH9jK1";

std::string ErrorOf(const std::function<void()>& f) { return testing::ErrorText(f, "no error"); }

TEST(AgentTokenService, DerivesTheSameTokenFromTheSameInputs) {
  // The services a and b share nothing but the key, so equal tokens show that no state of an
  // instance enters the derivation.
  const AgentTokenService a(kKey), b(kKey), other(kKey + "x");
  const auto token = a.Generate(kSID, "n1");
  // The prefix takes 4 + 15 + 1 = 20 characters with this id, which leaves 22 for the signature.
  EXPECT_EQ(token.PlainToken.size(), 42u);
  EXPECT_EQ(token.PlainToken.substr(0, 20), "fwd_" + kSID + "_");
  EXPECT_EQ(token.TokenHash, ::tavok::shared::utils::SHA256Hex(token.PlainToken));
  EXPECT_EQ(token.TokenHash, a.HashToken(token.PlainToken));
  EXPECT_EQ(b.Generate(kSID, "n1").PlainToken, token.PlainToken);
  EXPECT_NE(other.Generate(kSID, "n1").PlainToken, token.PlainToken);
  EXPECT_NE(a.Generate(kSID, "n2").PlainToken, token.PlainToken);
  EXPECT_NE(a.Generate("fa_Ab3dE6gH9jK2", "n1").PlainToken, token.PlainToken);
  EXPECT_EQ(a.Verify(token.PlainToken, "n1"), kSID) << "underscores of the public id kept";
}

TEST(AgentTokenService, IssuingRevokesTheOldToken) {
  const AgentTokenService svc(kKey);
  const auto first = svc.Issue(kSID);
  const auto second = svc.Issue(kSID);
  EXPECT_NE(first.Nonce, second.Nonce);
  EXPECT_NE(first.PlainToken, second.PlainToken);
  // Showing the token again derives the same text from the stored nonce.
  EXPECT_EQ(svc.Generate(kSID, second.Nonce).PlainToken, second.PlainToken);
  EXPECT_EQ(ErrorOf([&] { svc.Verify(first.PlainToken, second.Nonce); }), "invalid token signature");

  // An agent's stored hash accepts only the current token.
  auto service = std::make_shared<AgentTokenService>(kKey);
  // The id generator is pinned to kSID so that the last check can compare against a known id.
  auto agent = domain::forward::NewForwardAgent(
      "relay", "", "", "", [] { return kSID; }, domain::forward::IssueWith(service));
  // Copied before SetAPIToken replaces it.
  const std::string old_token = agent.GetAPIToken();
  agent.SetAPIToken(service->Issue(agent.SID()));
  EXPECT_FALSE(agent.VerifyAPIToken(old_token));
  EXPECT_TRUE(agent.VerifyAPIToken(agent.GetAPIToken()));
  // Passes only if the agent's nonce moved on together with its token.
  EXPECT_EQ(service->Verify(agent.GetAPIToken(), agent.TokenNonce()), kSID);
}

TEST(AgentTokenService, VerifyRefusesMalformedTokens) {
  const AgentTokenService svc(kKey);
  const std::string good = svc.Generate(kSID, "n").PlainToken;
  std::string flipped = good;
  // Index 39 of 42 lies inside the signature. Choosing between A and B guarantees that the
  // character really changes.
  flipped[good.size() - 3] = flipped[good.size() - 3] == 'A' ? 'B' : 'A';
  const std::string sig(22, 'A');
  struct Case {
    std::string name, token, error;
  };
  // The signature is the last 22 bytes, so the byte before it must be "_". With an empty id the
  // text is 27 bytes and fails on format; one character more passes that check.
  const std::vector<Case> cases{
      {"empty", "", "token cannot be empty"},
      {"short", "fwd", "invalid token prefix"},
      {"prefix case", "FWD_" + good.substr(4), "invalid token prefix"},
      {"empty public id (27 bytes)", "fwd__" + sig, "invalid token format"},
      {"no separator before signature", "fwd_" + kSID + "x" + sig, "invalid token format"},
      {"one-character id (28 bytes) reaches the signature", "fwd_x_" + sig, "invalid token signature"},
      {"changed signature", flipped, "invalid token signature"},
      {"signed under another key", AgentTokenService(kKey + "!").Generate(kSID, "n").PlainToken,
       "invalid token signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { svc.Verify(c.token, "n"); }), c.error);
  }
  // Parsing reads the id without checking the signature: Verify refused this same text above.
  EXPECT_EQ(svc.ParseTokenSID("fwd_x_" + sig), "x");
}

}  // namespace
}  // namespace tavok::infrastructure::token
