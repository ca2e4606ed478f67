/*
 * Issues, lists, revokes and refreshes the API tokens of a subscription, and replaces its link
 * token. Revoke and refresh load the token through LoadToken, which ties it to the subscription
 * named in the command; generate and refresh create tokens through IssueUserToken and demand a
 * subscription usable now. The record of a new token is built from a hash and a short display
 * prefix, so the plain text exists only in the result. Refresh stores the new token before it
 * revokes the old one, so a failure in between leaves the holder with a working token.
 */
#include "internal/application/subscription/usecases/subscription_token_use_cases.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::subscription {
namespace {

namespace errors = ::tavok::shared::errors;
namespace domain = ::tavok::domain::subscription;
namespace vo = ::tavok::domain::subscription::valueobjects;
using ::tavok::shared::Context;
using ::tavok::shared::logger::LoggerPtr;

// The token of the route's subscription; another subscription's token is
// answered like one that does not exist.
// The subscription's token named by its internal id, or by its public id
// when `token_sid` is set (looked up among the subscription's own tokens,
// a handful at most).
domain::SubscriptionToken LoadToken(const Context& ctx, domain::SubscriptionTokenRepository& tokens,
                                    std::uint64_t token_id, std::string_view token_sid, std::uint64_t subscription_id) {
  std::optional<domain::SubscriptionToken> token;
  // When both ids are given the public one wins and token_id is ignored.
  if (token_sid.empty()) {
    // This lookup goes by token id alone, so the owner test further down is what keeps out a token
    // of another subscription.
    token = errors::WrapErrors("failed to get token", [&] { return tokens.GetByID(ctx, token_id); });
  } else {
    auto owned =
        errors::WrapErrors("failed to get token", [&] { return tokens.GetBySubscriptionID(ctx, subscription_id); });
    for (auto& t : owned) {
      // `owned` is a local list that is not read again, so the match can be moved out of it
      // instead of copied.
      if (t.SID() == token_sid) token = std::move(t);
    }
  }
  if (!token || token->SubscriptionID() != subscription_id) {
    throw errors::NewNotFoundError("subscription token not found");
  }
  // The optional's content is not moved by a plain return, so the explicit std::move saves a copy
  // of the token.
  return std::move(*token);
}

// Judged against the clock at the moment of the call: a subscription whose start still lies ahead
// is refused now and may pass later without having been changed.
void RequireUsable(const domain::Subscription& s) {
  if (!s.IsUsableAt(::tavok::shared::biztime::NowUTC())) {
    throw errors::NewValidationError("subscription is not active");
  }
}

// Keeps the stored record and the plain text together until the use case has answered. The record
// cannot give the text back, so dropping Plain loses it for good.
struct IssuedToken {
  domain::SubscriptionToken Token;
  std::string Plain;
};

// Generates a user token ("sk...") and stores its record.
IssuedToken IssueUserToken(const Context& ctx, TokenGenerator& generator, domain::SubscriptionTokenRepository& tokens,
                           std::uint64_t subscription_id, std::string_view name, const vo::TokenScope& scope,
                           const std::optional<::tavok::shared::Instant>& expires_at) {
  const auto issued =
      errors::WrapErrors("failed to generate token", [&] { return generator.Generate(domain::kUserTokenPrefix); });
  // Given an error instead of a text, WrapErrors turns a refusal by NewSubscriptionToken into a
  // validation error. The generation before it and the store after it are wrapped as ordinary
  // failures.
  auto token = errors::WrapErrors(errors::NewValidationError("failed to create token: %w"), [&] {
    return domain::NewSubscriptionToken(subscription_id, name, issued.hash,
                                        issued.token.substr(0, domain::kTokenDisplayPrefixLength), scope, expires_at);
  });
  // The callers log and return the token's id from this same object, so the store must come before
  // it is moved into the result.
  errors::WrapErrors("failed to save token", [&] { tokens.Create(ctx, token); });
  return {std::move(token), issued.token};
}

}  // namespace

// ---------------------------------------------------------------- generate

GenerateSubscriptionTokenUseCase::GenerateSubscriptionTokenUseCase(
    std::shared_ptr<domain::SubscriptionRepository> subscriptions,
    std::shared_ptr<domain::SubscriptionTokenRepository> tokens, std::shared_ptr<TokenGenerator> generator,
    LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      tokens_(std::move(tokens)),
      generator_(std::move(generator)),
      log_(::tavok::shared::logger::Required(std::move(logger), "GenerateSubscriptionTokenUseCase")) {}

GenerateSubscriptionTokenResult GenerateSubscriptionTokenUseCase::Execute(
    const Context& ctx, const GenerateSubscriptionTokenCommand& cmd) const {
  // Subscription, scope and expiry are all checked before anything is generated, so a refused
  // command leaves no token behind.
  const auto s = LoadSubscription(ctx, *subscriptions_, cmd.SubscriptionID);
  RequireUsable(*s);
  const auto scope = errors::WrapErrors(errors::NewValidationError("invalid token scope: %w"),
                                        [&] { return vo::NewTokenScope(cmd.Scope); });
  // An absent expiry skips the test and is passed on as absent. The comparison is strict: at
  // 12:00:00 an expiry of 11:59:59 is refused, one of exactly 12:00:00 passes.
  if (cmd.ExpiresAt && *cmd.ExpiresAt < ::tavok::shared::biztime::NowUTC()) {
    throw errors::NewValidationError("expiration time cannot be in the past");
  }
  auto issued = IssueUserToken(ctx, *generator_, *tokens_, s->ID(), cmd.Name, scope, cmd.ExpiresAt);
  log_->Info("subscription token generated successfully", "token_id", issued.Token.ID(), "subscription_id", s->ID(),
             "scope", scope.String());
  // Filled by position, in the order of the struct's fields. Token and Prefix are both strings, so
  // swapping them in the struct would still compile and would answer the plain token as the
  // prefix.
  return {std::move(issued.Plain), issued.Token.ID(), issued.Token.Prefix(), issued.Token.ExpiresAt(),
          issued.Token.CreatedAt()};
}

// ---------------------------------------------------------------- list

ListSubscriptionTokensUseCase::ListSubscriptionTokensUseCase(
    std::shared_ptr<domain::SubscriptionTokenRepository> tokens, LoggerPtr logger)
    : tokens_(std::move(tokens)),
      log_(::tavok::shared::logger::Required(std::move(logger), "ListSubscriptionTokensUseCase")) {}

std::vector<dto::SubscriptionTokenDTO> ListSubscriptionTokensUseCase::Execute(
    const Context& ctx, const ListSubscriptionTokensQuery& query) const {
  // Revoked and expired tokens are left out by the repository query, not by the loop below. The
  // subscription itself is not loaded here, neither to check it nor for its public id, which comes
  // with the query.
  const auto tokens = errors::WrapErrors("failed to get tokens", [&] {
    return query.ActiveOnly ? tokens_->GetActiveBySubscriptionID(ctx, query.SubscriptionID)
                            : tokens_->GetBySubscriptionID(ctx, query.SubscriptionID);
  });
  std::vector<dto::SubscriptionTokenDTO> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(dto::ToSubscriptionTokenDTO(t, query.SubscriptionSID));
  log_->Info("tokens listed successfully", "subscription_id", query.SubscriptionID, "count", out.size());
  return out;
}

// ---------------------------------------------------------------- revoke

RevokeSubscriptionTokenUseCase::RevokeSubscriptionTokenUseCase(
    std::shared_ptr<domain::SubscriptionTokenRepository> tokens, LoggerPtr logger)
    : tokens_(std::move(tokens)),
      log_(::tavok::shared::logger::Required(std::move(logger), "RevokeSubscriptionTokenUseCase")) {}

void RevokeSubscriptionTokenUseCase::Execute(const Context& ctx, const RevokeSubscriptionTokenCommand& cmd) const {
  auto token = LoadToken(ctx, *tokens_, cmd.TokenID, cmd.TokenSID, cmd.SubscriptionID);
  // Changes only the loaded object; the update below makes it last. If Revoke refuses, the call
  // ends before the store is touched.
  errors::WrapErrors(errors::NewValidationError("failed to revoke token: %w"), [&] { token.Revoke(); });
  errors::WrapErrors("failed to update token", [&] { tokens_->Update(ctx, token); });
  log_->Info("token revoked successfully", "token_id", token.ID(), "subscription_id", cmd.SubscriptionID);
}

// ---------------------------------------------------------------- refresh

RefreshSubscriptionTokenUseCase::RefreshSubscriptionTokenUseCase(
    std::shared_ptr<domain::SubscriptionTokenRepository> tokens,
    std::shared_ptr<domain::SubscriptionRepository> subscriptions, std::shared_ptr<TokenGenerator> generator,
    LoggerPtr logger)
    : tokens_(std::move(tokens)),
      subscriptions_(std::move(subscriptions)),
      generator_(std::move(generator)),
      log_(::tavok::shared::logger::Required(std::move(logger), "RefreshSubscriptionTokenUseCase")) {}

RefreshSubscriptionTokenResult RefreshSubscriptionTokenUseCase::Execute(
    const Context& ctx, const RefreshSubscriptionTokenCommand& cmd) const {
  auto old = LoadToken(ctx, *tokens_, cmd.OldTokenID, cmd.OldTokenSID, cmd.SubscriptionID);
  // Without this test a revoked or expired token could be traded for a fresh one.
  if (!old.IsValid()) throw errors::NewValidationError("old token is invalid or expired");
  const auto s = LoadSubscription(ctx, *subscriptions_, old.SubscriptionID());
  RequireUsable(*s);

  // The expiry is copied, not extended: refreshing a token with three days left gives a new one
  // with the same three days left.
  auto issued =
      IssueUserToken(ctx, *generator_, *tokens_, old.SubscriptionID(), old.Name(), old.Scope(), old.ExpiresAt());
  // The new token is already stored and its plain text exists only in `issued`, so a throw from
  // here on would lose it to the caller. Both steps are therefore captured and logged, and the
  // update is tried only when the revocation went through.
  if (auto failure = errors::Capture([&] { old.Revoke(); })) {
    log_->Warn("failed to revoke old token, new token still valid", "token_id", old.ID(), "error", failure);
  } else if (auto failure = errors::Capture([&] { tokens_->Update(ctx, old); })) {
    log_->Warn("failed to update old token status, new token still valid", "token_id", old.ID(), "error", failure);
  }
  log_->Info("token refreshed successfully", "old_token_id", old.ID(), "new_token_id", issued.Token.ID(),
             "subscription_id", s->ID());
  return {std::move(issued.Plain), issued.Token.ID(), issued.Token.ExpiresAt()};
}

// ---------------------------------------------------------------- link

ResetSubscriptionLinkUseCase::ResetSubscriptionLinkUseCase(SubscriptionReadStores stores,
                                                           std::shared_ptr<SubscriptionChangeNotifier> notifier,
                                                           LoggerPtr logger, std::string base_url)
    : stores_(std::move(stores)),
      notifier_(std::move(notifier)),
      log_(::tavok::shared::logger::Required(std::move(logger), "ResetSubscriptionLinkUseCase")),
      base_url_(std::move(base_url)) {}

dto::SubscriptionDTO ResetSubscriptionLinkUseCase::Execute(const Context& ctx, std::uint64_t subscription_id) const {
  const auto s = LoadSubscription(ctx, *stores_.subscriptions, subscription_id);
  // Taken before the reset and the store, since StartedSinceStored needs the time of the previous
  // store and s is the object both of them work on.
  const auto read_updated_at = s->UpdatedAt();
  errors::WrapErrors("failed to reset link token", [&] { s->ResetLinkToken(); });
  errors::WrapErrors("failed to update subscription", [&] { stores_.subscriptions->Update(ctx, *s); });
  // Example: a row stored at 10:00 with a start at 12:00 is reset at 12:01. This store is now
  // later than the start, and the announcing of started subscriptions leaves such rows out, so the
  // activation has to be sent from here or the agents would not hear of it.
  const bool started = StartedSinceStored(read_updated_at, *s);
  // The new link is already stored, so an unreadable plan must not make the call look failed; the
  // answer then comes without a plan.
  auto out = DescribeSubscription(ctx, stores_, *s, base_url_, log_, /*plan_optional=*/true);
  log_->Info("subscription link reset successfully", "subscription_id", s->ID());
  if (started) {
    NotifyNodes(notifier_, log_, "failed to notify nodes of a started subscription",
                [&](SubscriptionChangeNotifier& n, const Context& c) { n.NotifySubscriptionActivation(c, *s); });
  }
  return out;
}

}  // namespace tavok::application::subscription
