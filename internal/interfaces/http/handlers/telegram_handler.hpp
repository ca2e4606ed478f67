#pragma once

#include <memory>
#include <string>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::setting {
class SettingProvider;
}
namespace tavok::application::telegram {
class ServiceDDD;
class AdminServiceDDD;
class WebhookCommands;
}  // namespace tavok::application::telegram

namespace tavok::interfaces::http::handlers {

// Refusals of the Telegram binding use cases as the client reads them:
// no binding 404, a preference out of range 400, a stored role that is no
// longer "admin" 403, too many bind codes 429; anything else through the
// shared envelope.
void TelegramErrorResponse(Context& c, const std::exception_ptr& failure);

// POST /webhooks/telegram and the user's /telegram routes.
class TelegramHandler {
 public:
  TelegramHandler(std::shared_ptr<application::telegram::ServiceDDD> service,
                  std::shared_ptr<application::telegram::WebhookCommands> commands,
                  std::shared_ptr<application::setting::SettingProvider> secrets, std::string webhook_secret,
                  shared::logger::LoggerPtr log);

  // The secret in force (the setting, else the configuration) must match
  // X-Telegram-Bot-Api-Secret-Token: 503 "webhook not configured" while
  // there is none, 401 "invalid webhook secret", 400 "invalid request body";
  // every decoded update answers 200.
  void HandleWebhook(Context& c) const;
  // GET /telegram/binding
  void GetBindingStatus(Context& c) const;
  // DELETE /telegram/binding
  void Unbind(Context& c) const;
  // PATCH /telegram/preferences
  void UpdatePreferences(Context& c) const;

 private:
  std::shared_ptr<application::telegram::ServiceDDD> service_;
  std::shared_ptr<application::telegram::WebhookCommands> commands_;
  std::shared_ptr<application::setting::SettingProvider> secrets_;
  std::string webhook_secret_;
  shared::logger::LoggerPtr log_;
};

// /admin/telegram: the administrator's own binding.
class AdminTelegramHandler {
 public:
  AdminTelegramHandler(std::shared_ptr<application::telegram::AdminServiceDDD> service, shared::logger::LoggerPtr log);
  void GetBindingStatus(Context& c) const;
  void Unbind(Context& c) const;
  void UpdatePreferences(Context& c) const;

 private:
  std::shared_ptr<application::telegram::AdminServiceDDD> service_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
