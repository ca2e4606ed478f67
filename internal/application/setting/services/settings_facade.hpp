/*
 * Declares a single entry point that holds shared pointers to the two use cases and the provider
 * and keeps no settings of its own. Reads for display, writes, and effective values with
 * subscriptions each follow a separate route behind it.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/setting/dto/setting_dto.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::setting {

// Forward declarations are enough because the class only holds and passes shared pointers to these
// types; code that calls into them needs their own headers.
class GetSettingsUseCase;
class UpdateSettingsUseCase;
class SettingProvider;
class SettingChangeSubscriber;

// The settings facade: what the HTTP handler and the other subsystems (the
// Telegram bot) reach of the settings, in one object.
class ServiceDDD {
 public:
  ServiceDDD(std::shared_ptr<GetSettingsUseCase> get_settings, std::shared_ptr<UpdateSettingsUseCase> update_settings,
             std::shared_ptr<SettingProvider> provider, shared::logger::LoggerPtr log);

  CategorySettingsResponse GetByCategory(const shared::Context& ctx, const std::string& category) const;
  // Carries masks in place of the bot token and webhook secret, so it cannot be used to run the
  // bot.
  TelegramConfigResponse GetTelegramConfig(const shared::Context& ctx) const;
  TelegramTestResult TestTelegramConnection(const shared::Context& ctx, const std::string& bot_token) const;
  void UpdateCategorySettings(const shared::Context& ctx, const std::string& category, const nlohmann::json& values,
                              std::uint64_t updated_by) const;
  void UpdateTelegramConfig(const shared::Context& ctx, const UpdateTelegramConfigRequest& request,
                            std::uint64_t updated_by) const;

  // The effective Telegram configuration (SettingProvider::GetTelegramConfig).
  shared::config::TelegramConfig GetTelegramConfigRaw(const shared::Context& ctx) const;
  bool IsTelegramEnabled(const shared::Context& ctx) const;
  // Const because the facade's own pointers do not change, though the provider's subscriber list
  // does.
  void Subscribe(std::shared_ptr<SettingChangeSubscriber> subscriber) const;
  void Unsubscribe(const std::shared_ptr<SettingChangeSubscriber>& subscriber) const;

  // The reference is to the facade's own member: copy the pointer to keep the provider beyond the
  // facade's life.
  const std::shared_ptr<SettingProvider>& Provider() const { return provider_; }

 private:
  std::shared_ptr<GetSettingsUseCase> get_settings_;
  std::shared_ptr<UpdateSettingsUseCase> update_settings_;
  std::shared_ptr<SettingProvider> provider_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::setting
