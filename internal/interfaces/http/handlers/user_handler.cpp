#include "internal/interfaces/http/handlers/user_handler.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/shared/version/version.hpp"

namespace tavok::interfaces::http::handlers {

UserHandler::UserHandler(shared::logger::LoggerPtr log) : log_(std::move(log)) {}

void UserHandler::HealthCheck(Context& c) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["status"] = "healthy";
  body["service"] = "tavok";
  c.JSON(200, body);
}

void UserHandler::Version(Context& c) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["version"] = std::string(shared::version::Current());
  c.JSON(200, body);
}

}  // namespace tavok::interfaces::http::handlers
