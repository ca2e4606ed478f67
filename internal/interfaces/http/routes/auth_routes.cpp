/*
 * Fills the /auth group with three kinds of route: rate limited, open and signed in. The steps are
 * named on each route and not on the group, so a route added here is open unless it lists one.
 */
#include "internal/interfaces/http/routes/auth_routes.hpp"

#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/auth_handler.hpp"
#include "internal/interfaces/http/middleware/auth_middleware.hpp"

namespace tavok::interfaces::http::routes {

void SetupAuthRoutes(Engine& engine, const AuthRouteConfig& cfg) {
  auto auth = cfg.Handler;
  // RequireAuth is called during setup, so cfg.AuthMiddleware must be set by then. The handler
  // pointer is not dereferenced until a request comes.
  const HandlerFunc require_auth = cfg.AuthMiddleware->RequireAuth();
  const HandlerFunc& rate_limit = cfg.RateLimit;
  auto auth_group = engine.Group("/auth");
  auth_group.POST("/register", rate_limit, [auth](Context& c) { auth->Register(c); });
  auth_group.POST("/login", rate_limit, [auth](Context& c) { auth->Login(c); });
  auth_group.POST("/verify-email", [auth](Context& c) { auth->VerifyEmail(c); });
  // Both methods lead to VerifyEmail, so it has to cope with either kind of request.
  auth_group.GET("/verify-email", [auth](Context& c) { auth->VerifyEmail(c); });
  auth_group.POST("/forgot-password", rate_limit, [auth](Context& c) { auth->ForgotPassword(c); });
  auth_group.POST("/reset-password", [auth](Context& c) { auth->ResetPassword(c); });
  auth_group.GET("/oauth/:provider", [auth](Context& c) { auth->InitiateOAuth(c); });
  auth_group.GET("/oauth/:provider/callback", [auth](Context& c) { auth->HandleOAuthCallback(c); });
  auth_group.POST("/refresh", [auth](Context& c) { auth->RefreshToken(c); });
  auth_group.POST("/logout", require_auth, [auth](Context& c) { auth->Logout(c); });
  auth_group.GET("/me", require_auth, [auth](Context& c) { auth->GetCurrentUser(c); });
}

}  // namespace tavok::interfaces::http::routes
