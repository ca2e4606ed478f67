#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/application/setting/dto/setting_dto.hpp"
#include "internal/domain/setting/repository.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::setting {

// What the settings views need of the Telegram bot.
class TelegramConnectionTester {
 public:
  virtual ~TelegramConnectionTester() = default;
  // The running bot's deep link; empty when none runs.
  virtual std::string GetBotLink() = 0;
  // The bot's user name for a token, or a thrown failure.
  virtual std::string TestConnection(const std::string& bot_token) = 0;
};

// The administrator's views of the settings: a category with secrets
// masked, the Telegram configuration, and the test of a bot token.
// Thread-safe. Without a tester no bot link is shown and no token can be
// tested.
class GetSettingsUseCase {
 public:
  GetSettingsUseCase(std::shared_ptr<domain::setting::Repository> repo, shared::config::TelegramConfig telegram,
                     std::shared_ptr<TelegramConnectionTester> tester, shared::logger::LoggerPtr log);

  // The category's settings in key order, each shown through its type
  // (ShownValue); [] for a category without any. A store failure is
  // logged and thrown.
  CategorySettingsResponse GetByCategory(const shared::Context& ctx, const std::string& category) const;
  // The configuration file's values with the stored ones laid over them;
  // never fails (a store failure is logged and the file's values shown).
  TelegramConfigResponse GetTelegramConfig(const shared::Context& ctx) const;
  // Tests the given token, else the stored one, else the configured one;
  // every failure is told in the result.
  TelegramTestResult TestTelegramConnection(const shared::Context& ctx, const std::string& bot_token) const;

 private:
  std::shared_ptr<domain::setting::Repository> repo_;
  shared::config::TelegramConfig telegram_;
  std::shared_ptr<TelegramConnectionTester> tester_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::setting
