#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::application::setting {
class ServiceDDD;
}
namespace tavok::interfaces::http::handlers {
class SettingHandler;
}

namespace tavok::interfaces::http::wire {

// What the settings subsystem gives the rest of the process: the facade
// (the Telegram wiring subscribes the bot manager to its provider and sets
// the connection tester through it) and the handler of /admin/settings.
struct SettingDeps {
  std::shared_ptr<application::setting::ServiceDDD> SettingService;
  std::shared_ptr<handlers::SettingHandler> SettingHandler;
};

// The one place the settings subsystem is built: the store over the
// database, the provider with the configuration's Telegram values and the
// server's public base URL, no subscriber and no connection tester yet, the
// two use cases (writes run in one transaction), the facade and the
// handler. Touches no storage while building.
SettingDeps NewSetting(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const shared::logger::LoggerPtr& logger);

}  // namespace tavok::interfaces::http::wire
