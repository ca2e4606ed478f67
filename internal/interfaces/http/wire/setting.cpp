/*
 * Builds the settings side in two steps, so that what needs only stored settings can be made
 * between them. NewSettingStore makes the repository and the provider that reads through it;
 * NewSetting takes that pair and stacks the update and read use cases, the facade and the handler
 * on top. Both steps share one repository and one provider, so the store passed to the second must
 * be the one the first returned.
 */
#include "internal/interfaces/http/wire/setting.hpp"

#include <stdexcept>
#include <utility>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/setting/services/settings_facade.hpp"
#include "internal/application/setting/usecases/get_settings_use_case.hpp"
#include "internal/application/setting/usecases/update_settings_use_case.hpp"
#include "internal/infrastructure/repository/system_setting_repository.hpp"
#include "internal/interfaces/http/handlers/setting_handler.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::interfaces::http::wire {

namespace setting_app = application::setting;

SettingStore NewSettingStore(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                             const shared::logger::LoggerPtr& logger,
                             const std::shared_ptr<application::invalidation::InvalidationPublisher>& changes) {
  // A null channel ends the build here, before a repository exists that would hold it.
  if (!changes) throw std::logic_error("settings: the invalidation channel is not set");
  SettingStore store;
  store.Repo = std::make_shared<infrastructure::repository::SystemSettingRepository>(db, logger, changes);
  store.Provider =
      std::make_shared<setting_app::SettingProvider>(store.Repo, cfg.Telegram, cfg.Server.GetBaseURL(), logger);
  return store;
}

SettingDeps NewSetting(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const shared::logger::LoggerPtr& logger, const SettingStore& store,
                       std::shared_ptr<setting_app::TelegramConnectionTester> tester) {
  auto transactions = shared::db::NewTransactionManager(db);
  // The manager is captured by value, so the runner keeps it alive after this function returns.
  // `fn` is a generic parameter, passed on as it comes.
  setting_app::TransactionRunner run_in_transaction = [transactions](const shared::Context& ctx, const auto& fn) {
    transactions->RunInTransaction(ctx, fn);
  };
  // The update side works with the shared provider as well as the repository; the read side gets
  // the configuration's Telegram values and the tester instead.
  auto update_uc = std::make_shared<setting_app::UpdateSettingsUseCase>(store.Repo, store.Provider,
                                                                        std::move(run_in_transaction), logger);
  auto get_uc = std::make_shared<setting_app::GetSettingsUseCase>(store.Repo, cfg.Telegram, std::move(tester), logger);

  SettingDeps deps;
  deps.SettingService = std::make_shared<setting_app::ServiceDDD>(get_uc, update_uc, store.Provider, logger);
  deps.SettingHandler = std::make_shared<handlers::SettingHandler>(deps.SettingService, logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
