#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/setting/usecases/get_settings_use_case.hpp"
#include "internal/application/telegram/bot_ports.hpp"
#include "internal/infrastructure/cache/redis_claims.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/relay.hpp"

namespace tavok::infrastructure::scheduler {
class PeriodicTask;
}

namespace tavok::infrastructure::telegram {

class BotService;
class BotProcesses;
class PollingService;

// Owns the one running bot of the process: reads the Telegram settings,
// builds the Bot API client for the token, runs it by webhook (a webhook
// address and a secret are set: the webhook accepts no update without the
// secret) or by long polling, publishes the command list, and stops or
// restarts it when an administrator changes a Telegram setting. With
// several server processes one polls at a time (PollingService), and a
// process in webhook mode removes the webhook at its stop only when no
// other process runs the bot by webhook (each says it does, renewed every
// third of the lease's hold, through `processes`). One
// reader/writer lock guards the current client, polling service and
// configuration; Start holds it for its whole run and Stop for all but the
// wait for the polling loop (whose update handling reads the client through
// GetBotService). The polling handler answers through the bot this manager
// runs, so it arrives through a relay bound once it exists.
class BotServiceManager : public application::setting::SettingChangeSubscriber,
                          public application::setting::TelegramConnectionTester,
                          public application::telegram::BotLinkProvider {
 public:
  using UpdateHandlerRelay = shared::utils::Relay<application::telegram::UpdateHandler>;

  BotServiceManager(std::shared_ptr<application::setting::SettingProvider> provider, shared::logger::LoggerPtr log,
                    std::shared_ptr<const UpdateHandlerRelay> updates, std::shared_ptr<BotProcesses> processes,
                    cache::LeaseTiming lease);
  ~BotServiceManager() override;

  // Starts the bot unless it runs, is disabled or has no token (none of
  // which is an error). Throws when setWebhook is refused; the client built
  // for it then stays current, not running.
  void Start(const shared::Context& ctx);
  void Stop();
  void Restart(const shared::Context& ctx);

  // "telegram" changes only: "enabled" false stops the bot; a change of
  // the token, webhook address, secret or "enabled" restarts it (its error
  // is thrown); anything else is ignored.
  void OnSettingChange(const shared::Context& ctx, const std::string& category, const nlohmann::json& changes) override;

  std::shared_ptr<BotService> GetBotService() const;
  std::shared_ptr<PollingService> GetPollingService() const;
  bool IsRunning() const;
  std::optional<shared::config::TelegramConfig> GetCurrentConfig() const;

  std::string GetBotLink() override;
  std::string GetBotLink() const override;
  // The user name of the bot behind a token, through a throw-away client;
  // the running bot is left alone.
  std::string TestConnection(const std::string& bot_token) override;

 private:
  void PublishCommands();

  std::shared_ptr<application::setting::SettingProvider> provider_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<const UpdateHandlerRelay> updates_;
  std::shared_ptr<BotProcesses> processes_;
  cache::LeaseTiming lease_;

  mutable std::shared_mutex mu_;
  std::optional<shared::config::TelegramConfig> current_config_;
  std::shared_ptr<BotService> bot_;
  std::shared_ptr<PollingService> polling_;
  // In webhook mode: the renewal of this process's part in the webhook.
  std::unique_ptr<scheduler::PeriodicTask> webhook_presence_;
  std::string webhook_bot_;
  bool running_ = false;
};

// The bot as the rest of the system holds it: every call looks up the
// manager's current client, so replies, reminders and alerts go through
// whichever bot runs. Without one a send is not delivered: it is logged at
// debug and thrown as BotNotRunningError, so that no sender records it as
// sent.
class DynamicBotService : public application::telegram::BotMessenger,
                          public application::telegram::BotLinkProvider,
                          public application::telegram::BotStatus {
 public:
  DynamicBotService(std::shared_ptr<BotServiceManager> manager, shared::logger::LoggerPtr log);

  void SendMessage(std::int64_t chat_id, const std::string& text) override;
  void SendMessageMarkdown(std::int64_t chat_id, const std::string& text) override;
  void SendMessageWithKeyboard(std::int64_t chat_id, const std::string& text, const nlohmann::json& keyboard) override;
  void SendMessageWithInlineKeyboard(std::int64_t chat_id, const std::string& text,
                                     const nlohmann::json& keyboard) override;
  void AnswerCallbackQuery(const std::string& callback_query_id, const std::string& text, bool show_alert) override;
  void EditMessageReplyMarkup(std::int64_t chat_id, std::int64_t message_id, const nlohmann::json& keyboard) override;
  void EditMessageWithInlineKeyboard(std::int64_t chat_id, std::int64_t message_id, const std::string& text,
                                     const nlohmann::json& keyboard) override;
  std::string GetBotLink() const override;
  bool IsBotRunning() const override;

 private:
  std::shared_ptr<BotService> Current(const char* skipped, std::int64_t chat_id) const;

  // Weak: the manager's polling handler answers buttons through this
  // object, and the two must not keep each other alive.
  std::weak_ptr<BotServiceManager> manager_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::telegram
