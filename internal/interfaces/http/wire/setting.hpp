#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::setting {
class Repository;
}
namespace tavok::application::setting {
class ServiceDDD;
class SettingProvider;
class TelegramConnectionTester;
}  // namespace tavok::application::setting
namespace tavok::interfaces::http::handlers {
class SettingHandler;
}

namespace tavok::application::invalidation {
class InvalidationPublisher;
}
namespace tavok::interfaces::http::wire {

// The settings store and the provider over it, with the configuration's
// Telegram values and the server's public base URL: what the Telegram bot
// reads (and follows) before the settings use cases exist.
struct SettingStore {
  std::shared_ptr<domain::setting::Repository> Repo;
  std::shared_ptr<application::setting::SettingProvider> Provider;
};

// Touches no storage while building; the store announces its writes on
// the invalidation channel (changes).
SettingStore NewSettingStore(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                             const shared::logger::LoggerPtr& logger,
                             const std::shared_ptr<application::invalidation::InvalidationPublisher>& changes);

// What the settings subsystem gives the rest of the process: the facade
// and the handler of /admin/settings.
struct SettingDeps {
  std::shared_ptr<application::setting::ServiceDDD> SettingService;
  std::shared_ptr<handlers::SettingHandler> SettingHandler;
};

// The two use cases over the store (writes run in one transaction; the
// Telegram connection test and bot link through `tester`, the bot manager),
// the facade and the handler. Touches no storage while building.
SettingDeps NewSetting(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const shared::logger::LoggerPtr& logger, const SettingStore& store,
                       std::shared_ptr<application::setting::TelegramConnectionTester> tester);

}  // namespace tavok::interfaces::http::wire
