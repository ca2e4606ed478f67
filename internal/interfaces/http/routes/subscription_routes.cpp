/*
 * Registers the subscription, payment, plan and subscription link routes, one call for each. Where
 * a prefix needs more than one level of access, it is opened as several groups with different
 * steps, as with /payments and /plans. The link routes under /s have no sign-in step: they take a
 * token in the path and pass the rate limiter.
 */
#include "internal/interfaces/http/routes/subscription_routes.hpp"

#include <string>

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/node_subscription_handler.hpp"
#include "internal/interfaces/http/handlers/payment_handler.hpp"
#include "internal/interfaces/http/handlers/plan_handler.hpp"
#include "internal/interfaces/http/handlers/subscription_handler.hpp"
#include "internal/interfaces/http/handlers/subscription_traffic_stats_handler.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"
#include "internal/interfaces/http/middleware/subscription_owner.hpp"

namespace tavok::interfaces::http::routes {

void SetupSubscriptionRoutes(Engine& engine, const SubscriptionRouteConfig& cfg) {
  auto subscription = cfg.SubscriptionHandler;
  auto sub_token = cfg.TokenHandler;
  auto traffic_stats = cfg.TrafficStatsHandler;
  auto subs = engine.Group("/subscriptions", cfg.AuthMiddleware->RequireAuth());
  subs.POST("", [subscription](Context& c) { subscription->CreateSubscription(c); });
  subs.GET("", [subscription](Context& c) { subscription->ListUserSubscriptions(c); });
  // Three handlers share this nested group, so the subscription, token and traffic routes all get
  // the ownership step for :sid. DELETE on /:sid concerns the whole subscription, DELETE on
  // /:sid/tokens/:token_id a single token.
  auto owned = subs.Group("/:sid", cfg.OwnerMiddleware->RequireOwnership());
  owned.GET("", [subscription](Context& c) { subscription->GetSubscription(c); });
  owned.PATCH("/status", [subscription](Context& c) { subscription->UpdateStatus(c); });
  owned.PATCH("/plan", [subscription](Context& c) { subscription->ChangePlan(c); });
  owned.PUT("/link", [subscription](Context& c) { subscription->ResetLink(c); });
  owned.DELETE("", [subscription](Context& c) { subscription->DeleteSubscription(c); });
  owned.POST("/tokens/:token_id/refresh", [sub_token](Context& c) { sub_token->RefreshToken(c); });
  owned.DELETE("/tokens/:token_id", [sub_token](Context& c) { sub_token->RevokeToken(c); });
  owned.POST("/tokens", [sub_token](Context& c) { sub_token->GenerateToken(c); });
  owned.GET("/tokens", [sub_token](Context& c) { sub_token->ListTokens(c); });
  owned.GET("/traffic-stats", [traffic_stats](Context& c) { traffic_stats->GetTrafficStats(c); });
}

void SetupPaymentRoutes(Engine& engine, const PaymentRouteConfig& cfg) {
  auto payment = cfg.Handler;
  // The callback stays out of the signed-in group below, so a caller without a session can reach
  // HandleCallback.
  engine.Group("/payments").POST("/callback", [payment](Context& c) { payment->HandleCallback(c); });
  engine.Group("/payments", cfg.AuthMiddleware->RequireAuth()).POST("", [payment](Context& c) {
    payment->CreatePayment(c);
  });
}

void SetupPlanRoutes(Engine& engine, const PlanRouteConfig& cfg) {
  auto plan = cfg.Handler;
  const HandlerFunc require_auth = cfg.AuthMiddleware->RequireAuth();
  const HandlerFunc require_admin = [](Context& c) { middleware::RequireAdmin(c); };
  // GET /plans/public also fits GET /plans/:id, which asks for sign-in. The literal path has to be
  // chosen for this list to stay open.
  engine.Group("/plans").GET("/public", [plan](Context& c) { plan->GetPublicPlans(c); });
  auto plans_read = engine.Group("/plans", require_auth);
  plans_read.GET("", [plan](Context& c) { plan->ListPlans(c); });
  plans_read.GET("/:id", [plan](Context& c) { plan->GetPlan(c); });
  plans_read.GET("/:id/pricings", [plan](Context& c) { plan->GetPlanPricings(c); });
  auto plans_admin = engine.Group("/plans", require_auth, require_admin);
  plans_admin.POST("", [plan](Context& c) { plan->CreatePlan(c); });
  plans_admin.PATCH("/:id/status", [plan](Context& c) { plan->UpdatePlanStatus(c); });
  plans_admin.PUT("/:id", [plan](Context& c) { plan->UpdatePlan(c); });
  plans_admin.DELETE("/:id", [plan](Context& c) { plan->DeletePlan(c); });
}

void SetupSubscriptionLinkRoutes(Engine& engine, const SubscriptionLinkRouteConfig& cfg) {
  auto link = cfg.Handler;
  const HandlerFunc& rate_limit = cfg.RateLimit;
  auto links = engine.Group("/s");
  // Makes the group for one link route, with a predicate that asks the handler whether it holds
  // the answer in that format. Capturing links by reference is enough because held is called only
  // inside this function. The predicate is kept for later requests, so it owns copies of link and
  // format; a reference to format would dangle, as it is bound to a temporary string made from the
  // literal.
  const auto held = [&links, link](const std::string& format) {
    return links.InlineWhen([link, format](Context& c) { return link->HoldsAnswer(c, format); });
  };
  held("").GET("/:token", rate_limit, [link](Context& c) { link->GetSubscription(c); });
  // The format given to held has to agree with the handler method on the same line:
  // /s/:token/clash asks about "clash" and is served by GetClashSubscription. With another name
  // the predicate would speak for a different answer.
  held("clash").GET("/:token/clash", rate_limit, [link](Context& c) { link->GetClashSubscription(c); });
  held("v2ray").GET("/:token/v2ray", rate_limit, [link](Context& c) { link->GetV2RaySubscription(c); });
  held("sip008").GET("/:token/sip008", rate_limit, [link](Context& c) { link->GetSIP008Subscription(c); });
  held("surge").GET("/:token/surge", rate_limit, [link](Context& c) { link->GetSurgeSubscription(c); });
}

}  // namespace tavok::interfaces::http::routes
