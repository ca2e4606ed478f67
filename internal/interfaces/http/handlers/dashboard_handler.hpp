#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {
class GetDashboardUseCase;
}

namespace tavok::interfaces::http::handlers {

// GET /users/me/dashboard: the signed-in user's subscriptions with the
// traffic of their current periods.
class DashboardHandler {
 public:
  DashboardHandler(std::shared_ptr<application::user::GetDashboardUseCase> use_case, shared::logger::LoggerPtr log);

  void GetDashboard(Context& c) const;

 private:
  std::shared_ptr<application::user::GetDashboardUseCase> use_case_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
