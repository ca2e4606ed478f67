#include "internal/interfaces/http/wire/setting.hpp"

#include <utility>

#include "internal/application/setting/services/service_ddd.hpp"
#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/setting/usecases/get_settings_use_case.hpp"
#include "internal/application/setting/usecases/update_settings_use_case.hpp"
#include "internal/infrastructure/repository/system_setting_repository.hpp"
#include "internal/interfaces/http/handlers/setting_handler.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::interfaces::http::wire {

namespace app = application::setting;

SettingDeps NewSetting(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const shared::logger::LoggerPtr& logger) {
  const std::string base_url = cfg.Server.GetBaseURL();
  std::shared_ptr<domain::setting::Repository> repo =
      std::make_shared<infrastructure::repository::SystemSettingRepository>(db, logger);
  auto provider = std::make_shared<app::SettingProvider>(repo, cfg.Telegram, base_url, logger);

  auto transactions = shared::db::NewTransactionManager(db);
  app::TransactionRunner run_in_transaction = [transactions](const shared::Context& ctx, const auto& fn) {
    transactions->RunInTransaction(ctx, fn);
  };
  auto update_uc = std::make_shared<app::UpdateSettingsUseCase>(repo, provider, std::move(run_in_transaction), logger);
  auto get_uc = std::make_shared<app::GetSettingsUseCase>(repo, cfg.Telegram, logger);

  SettingDeps deps;
  deps.SettingService = std::make_shared<app::ServiceDDD>(get_uc, update_uc, provider, logger);
  deps.SettingHandler = std::make_shared<handlers::SettingHandler>(deps.SettingService, logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
