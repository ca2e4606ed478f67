#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/domain/subscription/subscription.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::subscription {
class SubscriptionRepository;
}

namespace tavok::interfaces::http::middleware {

// Request values the ownership check sets for the handlers under
// /subscriptions/:sid.
inline constexpr std::string_view kSubscriptionKey = "subscription";       // domain::subscription::SubscriptionPtr
inline constexpr std::string_view kSubscriptionIDKey = "subscription_id";  // std::uint64_t: its internal id

// The subscription the ownership check resolved, or an empty pointer on a
// route without the check.
inline domain::subscription::SubscriptionPtr GetSubscription(const Context& c) {
  return c.GetAs<domain::subscription::SubscriptionPtr>(kSubscriptionKey).value_or(nullptr);
}

// Resolves the path parameter "sid" to a subscription of the signed-in
// user before any handler under /subscriptions/:sid runs. Holds no mutable
// state.
class SubscriptionOwnerMiddleware {
 public:
  SubscriptionOwnerMiddleware(std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                              shared::logger::LoggerPtr logger);

  // Refuses, through ErrorResponse, and ends the chain: 401 "user not
  // authenticated" without a signed-in user; 400 "subscription SID is
  // required" or "invalid subscription SID format, expected sub_xxxxx"; 404
  // "subscription not found" (also when the lookup fails: logged); 403
  // "access denied" for another user's subscription, administrators
  // included. Otherwise sets kSubscriptionKey and kSubscriptionIDKey and
  // passes the request on.
  HandlerFunc RequireOwnership() const;

 private:
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::middleware
