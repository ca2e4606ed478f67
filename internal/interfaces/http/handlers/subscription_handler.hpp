#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_query_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_token_use_cases.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::handlers {

// The binding rule of a billing cycle in a request body.
inline constexpr std::string_view kBillingCycleRule =
    "required,oneof=weekly monthly quarterly semi_annual yearly lifetime";

// The list query of the subscription routes: page (not a whole number, or
// below 1: 1) and page_size (not a whole number, or outside 1..100: 20),
// status when not empty. Nothing is refused.
application::subscription::ListUserSubscriptionsQuery ParseSubscriptionListQuery(const Context& c);

// The path parameter "token_id": the public id the token list shows
// ("stoken_" and a short id), or the internal id, a decimal number of 32
// bits, not 0. Throws the validation errors "Token ID is required",
// "Invalid token ID format", "Token ID cannot be zero".
struct TokenRef {
  std::uint32_t ID = 0;  // 0 when named by SID
  std::string SID;
};
TokenRef ParseTokenID(const Context& c);

// An optional RFC 3339 instant of a request body, in UTC. Throws the
// refusal "invalid <key>: expected an RFC 3339 time" (400).
std::optional<shared::Instant> ParseBodyInstant(const std::optional<std::string>& text, std::string_view key);

// The signed-in user's routes under /subscriptions. Every handler under
// /subscriptions/:sid acts on the subscription the ownership check
// resolved.
class SubscriptionHandler {
 public:
  struct UseCases {
    std::shared_ptr<application::subscription::CreateSubscriptionUseCase> Create;
    std::shared_ptr<application::subscription::GetSubscriptionUseCase> Get;
    std::shared_ptr<application::subscription::ListUserSubscriptionsUseCase> List;
    std::shared_ptr<application::subscription::CancelSubscriptionUseCase> Cancel;
    std::shared_ptr<application::subscription::DeleteSubscriptionUseCase> Delete;
    std::shared_ptr<application::subscription::ChangePlanUseCase> ChangePlan;
    std::shared_ptr<application::subscription::ResetSubscriptionLinkUseCase> ResetLink;
  };

  SubscriptionHandler(UseCases use_cases, shared::logger::LoggerPtr log);

  void CreateSubscription(Context& c) const;     // POST /subscriptions: 201
  void ListUserSubscriptions(Context& c) const;  // GET /subscriptions
  void GetSubscription(Context& c) const;        // GET /subscriptions/:sid
  void UpdateStatus(Context& c) const;           // PATCH /subscriptions/:sid/status (cancellation)
  void ChangePlan(Context& c) const;             // PATCH /subscriptions/:sid/plan
  void ResetLink(Context& c) const;              // PUT /subscriptions/:sid/link
  void DeleteSubscription(Context& c) const;     // DELETE /subscriptions/:sid: 200 with a message

 private:
  UseCases uc_;
  shared::logger::LoggerPtr log_;
};

// The API tokens of the subscription the ownership check resolved.
class SubscriptionTokenHandler {
 public:
  struct UseCases {
    std::shared_ptr<application::subscription::GenerateSubscriptionTokenUseCase> Generate;
    std::shared_ptr<application::subscription::ListSubscriptionTokensUseCase> List;
    std::shared_ptr<application::subscription::RevokeSubscriptionTokenUseCase> Revoke;
    std::shared_ptr<application::subscription::RefreshSubscriptionTokenUseCase> Refresh;
  };

  SubscriptionTokenHandler(UseCases use_cases, shared::logger::LoggerPtr log);

  void GenerateToken(Context& c) const;  // POST /subscriptions/:sid/tokens: 201
  void ListTokens(Context& c) const;     // GET /subscriptions/:sid/tokens
  void RevokeToken(Context& c) const;    // DELETE /subscriptions/:sid/tokens/:token_id
  void RefreshToken(Context& c) const;   // POST /subscriptions/:sid/tokens/:token_id/refresh

 private:
  UseCases uc_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
