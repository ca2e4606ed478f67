/*
 * Lays out the forwarding API in two calls, one for the administrators' and the users' own paths,
 * the other for the paths under a subscription. A group carries a prefix and a list of steps, and
 * a nested group adds to both. The closures only pass the request context to a handler method, so
 * the group a route is added to settles which shared steps stand in front of it.
 */
#include "internal/interfaces/http/routes/forward_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/forward_agent_handler.hpp"
#include "internal/interfaces/http/handlers/forward_agent_version_handler.hpp"
#include "internal/interfaces/http/handlers/forward_rule_handler.hpp"
#include "internal/interfaces/http/handlers/owner_forward_rule_handlers.hpp"
#include "internal/interfaces/http/middleware/admin.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"
#include "internal/interfaces/http/middleware/forward_access.hpp"
#include "internal/interfaces/http/middleware/subscription_owner.hpp"

namespace tavok::interfaces::http::routes {

void SetupForwardRoutes(Engine& engine, const ForwardRouteConfig& cfg) {
  auto h = cfg.ForwardRuleHandler;
  // Wraps the free function as a step, which both administrator groups list after RequireAuth.
  const HandlerFunc require_admin = [](Context& c) { middleware::RequireAdmin(c); };
  auto rules = engine.Group("/forward-rules", cfg.AuthMiddleware->RequireAuth(), require_admin);
  rules.POST("", [h](Context& c) { h->CreateRule(c); });
  rules.GET("", [h](Context& c) { h->ListRules(c); });
  rules.PATCH("/reorder", [h](Context& c) { h->ReorderRules(c); });
  rules.POST("/batch", [h](Context& c) { h->BatchCreateRules(c); });
  rules.DELETE("/batch", [h](Context& c) { h->BatchDeleteRules(c); });
  rules.PATCH("/batch", [h](Context& c) { h->BatchUpdateRules(c); });
  // PATCH /forward-rules/batch/status also fits /:id/status with "batch" as the id, and DELETE
  // /batch likewise fits DELETE /:id. The literal path has to win, or a batch request would be
  // taken for a single rule.
  rules.PATCH("/batch/status", [h](Context& c) { h->BatchToggleStatus(c); });
  rules.GET("/:id", [h](Context& c) { h->GetRule(c); });
  rules.PUT("/:id", [h](Context& c) { h->UpdateRule(c); });
  rules.DELETE("/:id", [h](Context& c) { h->DeleteRule(c); });
  rules.PATCH("/:id/status", [h](Context& c) { h->UpdateStatus(c); });
  rules.POST("/:id/enable", [h](Context& c) { h->EnableRule(c); });
  rules.POST("/:id/disable", [h](Context& c) { h->DisableRule(c); });
  rules.POST("/:id/reset-traffic", [h](Context& c) { h->ResetTraffic(c); });
  rules.POST("/:id/probe", [h](Context& c) { h->ProbeRule(c); });

  auto a = cfg.ForwardAgentHandler;
  // The path is the same as in the PATCH above but the handler is not: reading the state goes to
  // the agent handler, setting it goes to the rule handler.
  rules.GET("/:id/status", [a](Context& c) { a->GetRuleOverallStatus(c); });
  auto agents = engine.Group("/forward-agents", cfg.AuthMiddleware->RequireAuth(), require_admin);
  agents.POST("", [a](Context& c) { a->CreateAgent(c); });
  agents.GET("", [a](Context& c) { a->ListAgents(c); });
  agents.GET("/:id", [a](Context& c) { a->GetAgent(c); });
  agents.PUT("/:id", [a](Context& c) { a->UpdateAgent(c); });
  agents.DELETE("/:id", [a](Context& c) { a->DeleteAgent(c); });
  agents.POST("/:id/enable", [a](Context& c) { a->EnableAgent(c); });
  agents.POST("/:id/disable", [a](Context& c) { a->DisableAgent(c); });
  agents.PATCH("/:id/status", [a](Context& c) { a->UpdateStatus(c); });
  agents.GET("/:id/status", [a](Context& c) { a->GetAgentStatus(c); });
  agents.POST("/:id/regenerate-token", [a](Context& c) { a->RegenerateToken(c); });
  agents.GET("/:id/token", [a](Context& c) { a->GetToken(c); });
  agents.GET("/:id/install-script", [a](Context& c) { a->GetInstallScript(c); });
  // This is a group of its own because the agents group would add the administrator check, and
  // here sign-in is enough.
  engine.Group("/user/forward-agents", cfg.AuthMiddleware->RequireAuth()).GET("", [a](Context& c) {
    a->ListUserAgents(c);
  });
  auto v = cfg.VersionHandler;
  // The version handler's routes join the agents group and so get both of its checks. That group
  // has no POST /:id, so "batch-update" cannot be mistaken for an agent's id.
  agents.POST("/batch-update", [v](Context& c) { v->BatchTriggerUpdate(c); });
  agents.GET("/:id/version", [v](Context& c) { v->GetAgentVersion(c); });
  agents.POST("/:id/update", [v](Context& c) { v->TriggerUpdate(c); });

  auto u = cfg.UserForwardHandler;
  const auto& quota = cfg.ForwardQuotaMiddleware;
  auto user_rules = engine.Group("/user/forward-rules", cfg.AuthMiddleware->RequireAuth());
  // The quota methods are called once, during setup, and give back the steps that run for each
  // request, the rule limit ahead of the rule type.
  user_rules.POST("", quota->CheckRuleLimit(), quota->CheckRuleTypeAllowed(), [u](Context& c) { u->CreateRule(c); });
  user_rules.GET("", [u](Context& c) { u->ListRules(c); });
  // GET /user/forward-rules/usage also fits the owned GET /:id below. Taken that way, the
  // ownership step would be run for a rule named "usage".
  user_rules.GET("/usage", [u](Context& c) { u->GetUsage(c); });
  user_rules.PATCH("/reorder", [u](Context& c) { u->ReorderRules(c); });
  user_rules.POST("/batch", [u](Context& c) { u->BatchCreateRules(c); });
  user_rules.DELETE("/batch", [u](Context& c) { u->BatchDeleteRules(c); });
  user_rules.PATCH("/batch", [u](Context& c) { u->BatchUpdateRules(c); });
  user_rules.PATCH("/batch/status", [u](Context& c) { u->BatchToggleStatus(c); });
  // Ownership is checked for the whole nested group: GET with an empty path here means GET
  // /user/forward-rules/:id, behind sign-in and then ownership. A new route for one rule belongs
  // on this group, since on user_rules it would not get the check.
  auto owned = user_rules.Group("/:id", cfg.ForwardRuleOwnerMiddleware->RequireOwnership());
  owned.GET("", [u](Context& c) { u->GetRule(c); });
  owned.PUT("", [u](Context& c) { u->UpdateRule(c); });
  owned.DELETE("", [u](Context& c) { u->DeleteRule(c); });
  owned.POST("/enable", [u](Context& c) { u->EnableRule(c); });
  owned.POST("/disable", [u](Context& c) { u->DisableRule(c); });
}

void SetupSubscriptionForwardRoutes(Engine& engine, const SubscriptionForwardRouteConfig& cfg) {
  auto h = cfg.SubscriptionForwardHandler;
  const auto& quota = cfg.ForwardQuotaMiddleware;
  auto rules = engine.Group("/subscriptions/:sid/forward-rules", cfg.AuthMiddleware->RequireAuth(),
                            cfg.SubscriptionOwnerMiddleware->RequireOwnership());
  rules.POST("", quota->CheckSubscriptionRuleLimit(), quota->CheckSubscriptionRuleTypeAllowed(),
             [h](Context& c) { h->CreateRule(c); });
  rules.GET("", [h](Context& c) { h->ListRules(c); });
  rules.PATCH("/reorder", [h](Context& c) { h->ReorderRules(c); });
  rules.GET("/usage", [h](Context& c) { h->GetUsage(c); });
  // The path already holds :sid, so the rule goes by :rule_id and has its own variant of the
  // ownership step. A PUT to /subscriptions/:sid/forward-rules/:rule_id thus meets three steps:
  // sign-in, the subscription's owner, then the rule.
  auto owned = rules.Group("/:rule_id", cfg.ForwardRuleOwnerMiddleware->RequireOwnershipByRuleID());
  owned.GET("", [h](Context& c) { h->GetRule(c); });
  owned.PUT("", [h](Context& c) { h->UpdateRule(c); });
  owned.DELETE("", [h](Context& c) { h->DeleteRule(c); });
  owned.POST("/enable", [h](Context& c) { h->EnableRule(c); });
  owned.POST("/disable", [h](Context& c) { h->DisableRule(c); });
}

}  // namespace tavok::interfaces::http::routes
