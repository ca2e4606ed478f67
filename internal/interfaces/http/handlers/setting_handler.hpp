#pragma once

#include <memory>
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::setting {
class ServiceDDD;
}

namespace tavok::interfaces::http::handlers {

// The administrator's settings routes. Bodies that cannot be bound answer
// 400 validation_error "Invalid request body"; a value of the wrong type 400
// "invalid value type"; an empty category 400 "category parameter is
// required".
class SettingHandler {
 public:
  SettingHandler(std::shared_ptr<application::setting::ServiceDDD> service, shared::logger::LoggerPtr log);

  // GET /admin/settings/telegram/config: the Telegram view, secrets masked.
  void GetTelegramConfig(Context& c) const;
  // PUT /admin/settings/telegram/config
  void UpdateTelegramConfig(Context& c) const;
  // POST /admin/settings/telegram/test: always 200; the outcome is in data.
  void TestTelegramConnection(Context& c) const;
  // GET /admin/settings/:category
  void GetCategorySettings(Context& c) const;
  // PUT /admin/settings/:category
  void UpdateCategorySettings(Context& c) const;

 private:
  std::shared_ptr<application::setting::ServiceDDD> service_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
