#pragma once

#include <memory>

namespace tavok::interfaces::http {
class Engine;
}
namespace tavok::interfaces::http::handlers {
class TicketHandler;
}
namespace tavok::interfaces::http::middleware {
class AuthMiddleware;
}

namespace tavok::interfaces::http::routes {

struct TicketRouteConfig {
  std::shared_ptr<handlers::TicketHandler> TicketHandler;
  std::shared_ptr<middleware::AuthMiddleware> AuthMiddleware;
};

// The group /tickets behind RequireAuth: POST and GET /tickets, POST
// /:id/assign (administrators), POST /:id/comments, PATCH /:id/status, GET
// /:id and DELETE /:id (administrators).
void SetupTicketRoutes(Engine& engine, const TicketRouteConfig& cfg);

}  // namespace tavok::interfaces::http::routes
