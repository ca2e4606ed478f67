/*
 * Passes the administrator's settings requests to the settings service and wraps its results in
 * the common JSON answer. Each handler works inside Respond, so a refusal thrown while reading the
 * category, the body or the user id ends the request before the service is called. The two updates
 * insist on a body that binds and hand the service the signed-in user's id; the connection test
 * accepts a body that doesn't bind. Request structs stay private here, and the Telegram update is
 * converted to the application's own type before it is passed on.
 */
#include "internal/interfaces/http/handlers/setting_handler.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/setting/services/settings_facade.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::utils::Schema;

// Throws instead of returning an empty string, so it has to be called inside Respond.
std::string RequireCategory(const Context& c) {
  std::string category = c.Param("category");
  if (category.empty()) {
    throw errors::NewUntypedError(errors::ErrorType::Validation, "category parameter is required");
  }
  return category;
}

// ---- request bodies

// "settings" must be present and an object; {} writes nothing.
struct UpdateCategorySettingsRequest {
  // Kept as raw JSON, so the schema can ask only that it is there; UpdateCategorySettings checks
  // that it is an object.
  nlohmann::json Settings;
  static const Schema<UpdateCategorySettingsRequest>& GetSchema();
};

struct UpdateTelegramConfigRequest {
  // Optional, so that a field left out differs from one sent as false or empty; the difference is
  // carried through to the service.
  std::optional<bool> Enabled;
  std::optional<std::string> BotToken;
  std::optional<std::string> WebhookURL;
  std::optional<std::string> WebhookSecret;
  static const Schema<UpdateTelegramConfigRequest>& GetSchema();
  application::setting::UpdateTelegramConfigRequest ToApplicationRequest() const;
};

struct TestTelegramConnectionRequest {
  // A plain string, as a missing token and an empty one mean the same to the test.
  std::string BotToken;
  static const Schema<TestTelegramConnectionRequest>& GetSchema();
};

const Schema<UpdateCategorySettingsRequest>& UpdateCategorySettingsRequest::GetSchema() {
  static const Schema<UpdateCategorySettingsRequest> schema =
      Schema<UpdateCategorySettingsRequest>("UpdateCategorySettingsRequest")
          .Field("settings", "Settings", &UpdateCategorySettingsRequest::Settings, "required");
  return schema;
}

const Schema<UpdateTelegramConfigRequest>& UpdateTelegramConfigRequest::GetSchema() {
  // No field has a rule, so a body may carry just the fields it wants to change.
  static const Schema<UpdateTelegramConfigRequest> schema =
      Schema<UpdateTelegramConfigRequest>("UpdateTelegramConfigRequest")
          .Field("enabled", "Enabled", &UpdateTelegramConfigRequest::Enabled)
          .Field("bot_token", "BotToken", &UpdateTelegramConfigRequest::BotToken)
          .Field("webhook_url", "WebhookURL", &UpdateTelegramConfigRequest::WebhookURL)
          .Field("webhook_secret", "WebhookSecret", &UpdateTelegramConfigRequest::WebhookSecret);
  return schema;
}

application::setting::UpdateTelegramConfigRequest UpdateTelegramConfigRequest::ToApplicationRequest() const {
  // Filled by position. The last three have the same type, so a wrong order would compile and mix
  // up the token, the address and the secret.
  return {Enabled, BotToken, WebhookURL, WebhookSecret};
}

const Schema<TestTelegramConnectionRequest>& TestTelegramConnectionRequest::GetSchema() {
  static const Schema<TestTelegramConnectionRequest> schema =
      Schema<TestTelegramConnectionRequest>("TestTelegramConnectionRequest")
          .Field("bot_token", "BotToken", &TestTelegramConnectionRequest::BotToken);
  return schema;
}

}  // namespace

SettingHandler::SettingHandler(std::shared_ptr<application::setting::ServiceDDD> service, shared::logger::LoggerPtr log)
    : service_(std::move(service)), log_(shared::logger::Required(std::move(log), "SettingHandler")) {}

void SettingHandler::GetTelegramConfig(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(service_->GetTelegramConfig(c.Ctx()))); });
}

void SettingHandler::UpdateTelegramConfig(Context& c) const {
  Respond(c, [&] {
    UpdateTelegramConfigRequest req;
    MustBindJSON(c, req, InvalidRequestBody());
    // The user id is an argument, so it is resolved before the service runs: a refusal there
    // leaves the settings untouched.
    service_->UpdateTelegramConfig(c.Ctx(), req.ToApplicationRequest(), middleware::RequireUserID(c));
    // A default ordered_json is null, so the answer confirms with its message and returns no
    // settings.
    SuccessResponse(c, ordered_json(), "Telegram configuration updated successfully");
  });
}

void SettingHandler::TestTelegramConnection(Context& c) const {
  Respond(c, [&] {
    // A missing or broken body tests the stored or configured token.
    TestTelegramConnectionRequest req;
    // Clears whatever a failed bind may have left in the token, so that half-read input is never
    // tested.
    if (BindJSON(c, req)) req.BotToken.clear();
    SuccessResponse(c, ToJSON(service_->TestTelegramConnection(c.Ctx(), req.BotToken)));
  });
}

void SettingHandler::GetCategorySettings(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ToJSON(service_->GetByCategory(c.Ctx(), RequireCategory(c)))); });
}

void SettingHandler::UpdateCategorySettings(Context& c) const {
  Respond(c, [&] {
    // Read before the body, so a request with both wrong is refused for its category.
    const std::string category = RequireCategory(c);
    UpdateCategorySettingsRequest req;
    MustBindJSON(c, req, InvalidRequestBody());
    // "required" doesn't settle the type: {"settings": [1]} has the field but holds an array, and
    // is refused here before the service sees it.
    if (!req.Settings.is_object()) throw InvalidRequestBody();
    service_->UpdateCategorySettings(c.Ctx(), category, req.Settings, middleware::RequireUserID(c));
    SuccessResponse(c, ordered_json(), "Settings updated successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
