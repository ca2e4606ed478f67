/*
 * Lets a request reach the handlers of one subscription only when that subscription belongs to the
 * signed-in user. An earlier step must already have put the user ID on the request. The checks run
 * from cheap to costly, so the repository is asked only for a sid with the right prefix, and the
 * resolved subscription is left on the request so that handlers need not load it again.
 */
#include "internal/interfaces/http/middleware/subscription_owner.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/domain/subscription/repository.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::interfaces::http::middleware {

SubscriptionOwnerMiddleware::SubscriptionOwnerMiddleware(
    std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions, shared::logger::LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      log_(shared::logger::Required(std::move(logger), "SubscriptionOwnerMiddleware")) {}

HandlerFunc SubscriptionOwnerMiddleware::RequireOwnership() const {
  // Both shared pointers are copied into the handler instead of capturing this, so it stays valid
  // after the middleware object is gone.
  return [subscriptions = subscriptions_, log = log_](Context& c) {
    const auto refuse = [&c](int status, std::string_view message) {
      ErrorResponse(c, status, message);
      // Returning is not enough to refuse: Context::Next goes on to the remaining handlers unless
      // the chain was aborted.
      c.Abort();
    };
    if (c.Get(kUserIDKey) == nullptr) return refuse(401, "user not authenticated");
    const std::string sid = c.Param("sid");
    if (sid.empty()) return refuse(400, "subscription SID is required");
    if (sid.rfind("sub_", 0) != 0) return refuse(400, "invalid subscription SID format, expected sub_xxxxx");

    domain::subscription::SubscriptionPtr subscription;
    // A failed lookup gets the same 404 as a missing subscription; only the log tells the two
    // apart.
    if (auto failure = shared::errors::Capture([&] { subscription = subscriptions->GetBySID(c.Ctx(), sid); })) {
      log->Warn("failed to get subscription by SID for ownership check", "sid", shared::utils::Echo(sid), "error",
                failure);
      return refuse(404, "subscription not found");
    }
    if (!subscription) return refuse(404, "subscription not found");

    const auto user_id = GetUserID(c);
    if (!user_id) return refuse(500, "invalid user ID type");
    if (subscription->UserID() != *user_id) {
      log->Warn("user attempted to access another user's subscription", "current_user_id", *user_id,
                "subscription_owner_id", subscription->UserID(), "subscription_sid", sid);
      return refuse(403, "access denied");
    }
    // The ID must be read first, because the move on the next step leaves subscription empty.
    c.Set(std::string(kSubscriptionIDKey), subscription->ID());
    c.Set(std::string(kSubscriptionKey), std::move(subscription));
    c.Next();
  };
}

}  // namespace tavok::interfaces::http::middleware
