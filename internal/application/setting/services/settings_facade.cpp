/*
 * Forwards each call to one of three collaborators and adds no checks, locking or error handling,
 * so their results and exceptions reach the caller unchanged. Administrator views and the token
 * test go to the read use case, writes to the update use case, and effective values and
 * subscriptions to the provider.
 */
#include "internal/application/setting/services/settings_facade.hpp"

#include <utility>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/setting/usecases/get_settings_use_case.hpp"
#include "internal/application/setting/usecases/update_settings_use_case.hpp"

namespace tavok::application::setting {

ServiceDDD::ServiceDDD(std::shared_ptr<GetSettingsUseCase> get_settings,
                       std::shared_ptr<UpdateSettingsUseCase> update_settings,
                       std::shared_ptr<SettingProvider> provider, shared::logger::LoggerPtr log)
    : get_settings_(std::move(get_settings)),
      update_settings_(std::move(update_settings)),
      provider_(std::move(provider)),
      log_(shared::logger::Required(std::move(log), "ServiceDDD")) {}

CategorySettingsResponse ServiceDDD::GetByCategory(const shared::Context& ctx, const std::string& category) const {
  return get_settings_->GetByCategory(ctx, category);
}

// Gives the view for display, with the bot token and webhook secret masked; GetTelegramConfigRaw
// gives the values themselves.
TelegramConfigResponse ServiceDDD::GetTelegramConfig(const shared::Context& ctx) const {
  return get_settings_->GetTelegramConfig(ctx);
}

TelegramTestResult ServiceDDD::TestTelegramConnection(const shared::Context& ctx, const std::string& bot_token) const {
  return get_settings_->TestTelegramConnection(ctx, bot_token);
}

// Returns only after subscribers have been notified, since the use case notifies on the calling
// thread. A subscriber's failure does not surface here, but a refused or failed write does.
void ServiceDDD::UpdateCategorySettings(const shared::Context& ctx, const std::string& category,
                                        const nlohmann::json& values, std::uint64_t updated_by) const {
  update_settings_->UpdateCategorySettings(ctx, category, values, updated_by);
}

void ServiceDDD::UpdateTelegramConfig(const shared::Context& ctx, const UpdateTelegramConfigRequest& request,
                                      std::uint64_t updated_by) const {
  update_settings_->UpdateTelegramConfig(ctx, request, updated_by);
}

shared::config::TelegramConfig ServiceDDD::GetTelegramConfigRaw(const shared::Context& ctx) const {
  return provider_->GetTelegramConfig(ctx);
}

bool ServiceDDD::IsTelegramEnabled(const shared::Context& ctx) const { return provider_->IsTelegramEnabled(ctx); }

// The subscriber lands in the provider's list, so it hears of updates only if the update use case
// was built with this same provider as its notifier.
void ServiceDDD::Subscribe(std::shared_ptr<SettingChangeSubscriber> subscriber) const {
  provider_->Subscribe(std::move(subscriber));
}

void ServiceDDD::Unsubscribe(const std::shared_ptr<SettingChangeSubscriber>& subscriber) const {
  provider_->Unsubscribe(subscriber);
}

}  // namespace tavok::application::setting
