#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/subscription/dto/subscription_dto.hpp"
#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/application/subscription/usecases/subscription_query_use_cases.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {

// The API tokens a subscription's owner issues ("sk" + 64 hex) and the
// subscription link. Each call names the subscription the route resolved;
// a token of another subscription is as unknown as one that does not exist.

struct GenerateSubscriptionTokenCommand {
  std::uint64_t SubscriptionID = 0;
  std::string Name;
  std::string Scope;
  std::optional<::tavok::shared::Instant> ExpiresAt;
};

struct GenerateSubscriptionTokenResult {
  std::string Token;  // plain, shown once
  std::uint64_t TokenID = 0;
  std::string Prefix;
  std::optional<::tavok::shared::Instant> ExpiresAt;
  ::tavok::shared::Instant CreatedAt{};
};

// Only for a subscription usable now ("subscription is not active").
class GenerateSubscriptionTokenUseCase {
 public:
  GenerateSubscriptionTokenUseCase(std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
                                   std::shared_ptr<::tavok::domain::subscription::SubscriptionTokenRepository> tokens,
                                   std::shared_ptr<TokenGenerator> generator,
                                   ::tavok::shared::logger::LoggerPtr logger);
  GenerateSubscriptionTokenResult Execute(const ::tavok::shared::Context& ctx,
                                          const GenerateSubscriptionTokenCommand& cmd) const;

 private:
  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<::tavok::domain::subscription::SubscriptionTokenRepository> tokens_;
  std::shared_ptr<TokenGenerator> generator_;
  ::tavok::shared::logger::LoggerPtr log_;
};

struct ListSubscriptionTokensQuery {
  std::uint64_t SubscriptionID = 0;
  // The subscription's public id, which every listed token carries.
  std::string SubscriptionSID;
  bool ActiveOnly = false;  // leave out revoked and expired tokens
};

// Newest first.
class ListSubscriptionTokensUseCase {
 public:
  ListSubscriptionTokensUseCase(std::shared_ptr<::tavok::domain::subscription::SubscriptionTokenRepository> tokens,
                                ::tavok::shared::logger::LoggerPtr logger);
  std::vector<dto::SubscriptionTokenDTO> Execute(const ::tavok::shared::Context& ctx,
                                                 const ListSubscriptionTokensQuery& query) const;

 private:
  std::shared_ptr<::tavok::domain::subscription::SubscriptionTokenRepository> tokens_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// A token is named by its internal id or, when `TokenSID` is set, by the
// public id ("stoken_...") the token list shows.
struct RevokeSubscriptionTokenCommand {
  std::uint64_t TokenID = 0;
  std::uint64_t SubscriptionID = 0;
  std::string TokenSID;
};

class RevokeSubscriptionTokenUseCase {
 public:
  RevokeSubscriptionTokenUseCase(std::shared_ptr<::tavok::domain::subscription::SubscriptionTokenRepository> tokens,
                                 ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const ::tavok::shared::Context& ctx, const RevokeSubscriptionTokenCommand& cmd) const;

 private:
  std::shared_ptr<::tavok::domain::subscription::SubscriptionTokenRepository> tokens_;
  ::tavok::shared::logger::LoggerPtr log_;
};

struct RefreshSubscriptionTokenCommand {
  std::uint64_t OldTokenID = 0;
  std::uint64_t SubscriptionID = 0;
  std::string OldTokenSID;  // as TokenSID of the revocation
};

struct RefreshSubscriptionTokenResult {
  std::string NewToken;  // plain, shown once
  std::uint64_t TokenID = 0;
  std::optional<::tavok::shared::Instant> ExpiresAt;
};

// Issues a token with the old one's name, scope and expiry, then revokes the
// old one (a failure there is logged: both stay valid).
class RefreshSubscriptionTokenUseCase {
 public:
  RefreshSubscriptionTokenUseCase(std::shared_ptr<::tavok::domain::subscription::SubscriptionTokenRepository> tokens,
                                  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
                                  std::shared_ptr<TokenGenerator> generator, ::tavok::shared::logger::LoggerPtr logger);
  RefreshSubscriptionTokenResult Execute(const ::tavok::shared::Context& ctx,
                                         const RefreshSubscriptionTokenCommand& cmd) const;

 private:
  std::shared_ptr<::tavok::domain::subscription::SubscriptionTokenRepository> tokens_;
  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<TokenGenerator> generator_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// A new link token; the old link stops resolving at once.
// The agents hear nothing of it, unless it is the first store since the
// subscription's start (StartedSinceStored): then an activation.
class ResetSubscriptionLinkUseCase {
 public:
  ResetSubscriptionLinkUseCase(SubscriptionReadStores stores, std::shared_ptr<SubscriptionChangeNotifier> notifier,
                               ::tavok::shared::logger::LoggerPtr logger, std::string base_url);
  dto::SubscriptionDTO Execute(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id) const;

 private:
  SubscriptionReadStores stores_;
  std::shared_ptr<SubscriptionChangeNotifier> notifier_;
  ::tavok::shared::logger::LoggerPtr log_;
  std::string base_url_;
};

}  // namespace tavok::application::subscription
