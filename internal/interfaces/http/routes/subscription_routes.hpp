#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class SubscriptionHandler;
class SubscriptionTokenHandler;
class SubscriptionTrafficStatsHandler;
class PaymentHandler;
class PlanHandler;
class NodeSubscriptionHandler;
}  // namespace tavok::interfaces::http::handlers
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
class SubscriptionOwnerMiddleware;
}  // namespace tavok::interfaces::http::middleware

namespace tavok::interfaces::http::routes {

struct SubscriptionRouteConfig {
  std::shared_ptr<handlers::SubscriptionHandler> SubscriptionHandler;
  std::shared_ptr<handlers::SubscriptionTokenHandler> TokenHandler;
  std::shared_ptr<handlers::SubscriptionTrafficStatsHandler> TrafficStatsHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
  std::shared_ptr<middleware::SubscriptionOwnerMiddleware> OwnerMiddleware;
};

// The group /subscriptions behind RequireAuth: POST and GET; everything
// under /:sid adds the ownership check: GET, PATCH /status and /plan, PUT
// /link, DELETE, the tokens (POST /tokens/:token_id/refresh, DELETE
// /tokens/:token_id, POST and GET /tokens) and GET /traffic-stats.
void SetupSubscriptionRoutes(Engine& engine, const SubscriptionRouteConfig& cfg);

struct PaymentRouteConfig {
  std::shared_ptr<handlers::PaymentHandler> Handler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// POST /payments/callback, open (the gateway vouches for it), and POST
// /payments, signed in.
void SetupPaymentRoutes(Engine& engine, const PaymentRouteConfig& cfg);

struct PlanRouteConfig {
  std::shared_ptr<handlers::PlanHandler> Handler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// Three groups on /plans: GET /public, open; GET, GET /:id and GET
// /:id/pricings, signed in; POST, PATCH /:id/status, PUT /:id and DELETE
// /:id, administrators.
void SetupPlanRoutes(Engine& engine, const PlanRouteConfig& cfg);

struct SubscriptionLinkRouteConfig {
  std::shared_ptr<handlers::NodeSubscriptionHandler> Handler;
  // The one shared rate limiter's step.
  HandlerFunc RateLimit;
};

// The public subscription links, GET /s/:token and its /clash, /v2ray,
// /sip008 and /surge forms: the token in the path is the only credential,
// so every format sits behind the shared rate limiter. An answer the read
// model holds whole is served on the io thread, through the same chain.
void SetupSubscriptionLinkRoutes(Engine& engine, const SubscriptionLinkRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
