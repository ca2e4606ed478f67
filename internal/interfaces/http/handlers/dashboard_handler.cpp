/*
 * Answers a signed-in user's dashboard request by running one use case and sending its result as
 * JSON. The user id has to be in the request context before this runs, and both checks on it
 * answer the request themselves, so the use case starts only with a usable id.
 */
#include "internal/interfaces/http/handlers/dashboard_handler.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/user/usecases/get_dashboard_use_case.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::http::handlers {

namespace errors = shared::errors;

DashboardHandler::DashboardHandler(std::shared_ptr<application::user::GetDashboardUseCase> use_case,
                                   shared::logger::LoggerPtr log)
    : use_case_(std::move(use_case)), log_(shared::logger::Required(std::move(log), "DashboardHandler")) {}

void DashboardHandler::GetDashboard(Context& c) const {
  if (c.Get(middleware::kUserIDKey) == nullptr) {
    log_->Warn("user_id not found in context");
    ErrorResponse(c, 401, "authentication required");
    return;
  }
  // The key is known to be present here, so an empty result means the stored value cannot be read
  // as an id. That is a server fault, hence 500 and not 401.
  const auto user_id = middleware::GetUserID(c);
  if (!user_id) {
    log_->Error("invalid user_id type in context");
    ErrorResponse(c, 500, "internal error");
    return;
  }
  // A throw from Execute skips SuccessResponse, so no partly filled data is sent.
  Respond(c, [&] {
    nlohmann::ordered_json data;
    application::user::to_json(
        data, errors::Observed([&] { return use_case_->Execute(c.Ctx(), *user_id); },
                               shared::logger::OnFailure(log_, "failed to get dashboard", "user_id", *user_id)));
    SuccessResponse(c, data);
  });
}

}  // namespace tavok::interfaces::http::handlers
