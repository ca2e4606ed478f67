#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/setting/dto/setting_dto.hpp"
#include "internal/domain/setting/repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::setting {

class SettingChangeNotifier;

// Runs fn in one database transaction and hands it the context that carries
// it; a throw rolls everything back (db::TransactionManager::RunInTransaction).
using TransactionRunner =
    std::function<void(const shared::Context& ctx, const std::function<void(const shared::Context& tx)>& fn)>;

// The administrator's writes. Each request is one transaction: either every
// key is written and one change notice follows the commit, or nothing is
// written and nobody is told. A key without a row gets one, typed after the
// value it first receives.
class UpdateSettingsUseCase {
 public:
  UpdateSettingsUseCase(std::shared_ptr<domain::setting::Repository> repo,
                        std::shared_ptr<SettingChangeNotifier> notifier, TransactionRunner run_in_transaction,
                        shared::logger::LoggerPtr log);

  // values: a JSON object, key to new value. An empty object writes
  // nothing. Refusals: untyped 400 "invalid setting key" (an empty key, or a
  // category or key longer than the store keeps), untyped 400 "invalid value
  // type" (a value that does not fit the setting's type); other failures
  // come out as "failed to update setting <category>.<key>: ...". A failing
  // notice is logged and does not fail the write.
  void UpdateCategorySettings(const shared::Context& ctx, const std::string& category, const nlohmann::json& values,
                              std::uint64_t updated_by);
  // The present fields, in the order enabled, bot_token, webhook_url,
  // webhook_secret, under the category "telegram"; failures as above with
  // "failed to update telegram.<key>: ...".
  void UpdateTelegramConfig(const shared::Context& ctx, const UpdateTelegramConfigRequest& request,
                            std::uint64_t updated_by);

 private:
  void UpdateSingleSetting(const shared::Context& tx, const std::string& category, const std::string& key,
                           const nlohmann::json& value, std::uint64_t updated_by);
  void Notify(const shared::Context& ctx, const std::string& category, const nlohmann::json& changes,
              const char* failure_message);

  std::shared_ptr<domain::setting::Repository> repo_;
  std::shared_ptr<SettingChangeNotifier> notifier_;
  TransactionRunner run_in_transaction_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::setting
