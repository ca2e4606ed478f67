/*
 * Decides from the Telegram settings whether this process runs a bot and in which mode, and
 * follows later changes of those settings. Start builds the client and then takes one of two
 * paths: a webhook, with this process's part in it renewed by a periodic task, or a
 * PollingService. Stop undoes whichever was set up, and Restart runs the two in turn. mu_ guards
 * the client, the polling service, the configuration and running_, which other threads read
 * through the getters. DynamicBotService forwards messages to whatever client the manager holds at
 * the moment of the call.
 */
#include "internal/infrastructure/telegram/bot_service_manager.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/setting/usecases/setting_values.hpp"
#include "internal/infrastructure/scheduler/periodic_task.hpp"
#include "internal/infrastructure/telegram/bot_processes.hpp"
#include "internal/infrastructure/telegram/bot_service.hpp"
#include "internal/infrastructure/telegram/polling_service.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::telegram {

namespace {

namespace errors = shared::errors;

constexpr int kPollTimeoutSeconds = 30;

// These settings take effect when the bot is started, so a running bot keeps the old values until
// a restart. "enabled" gets this far when it is not false: {"enabled": true} starts a stopped bot
// by way of Restart.
bool RestartKey(const std::string& key) {
  return key == "bot_token" || key == "webhook_url" || key == "webhook_secret" || key == "enabled";
}

// The webhook's processes are asked outside any request's context.
shared::Context WebhookPresenceContext() { return shared::Context::Background().WithTimeout(std::chrono::seconds(10)); }

}  // namespace

BotServiceManager::BotServiceManager(std::shared_ptr<application::setting::SettingProvider> provider,
                                     shared::logger::LoggerPtr log, std::shared_ptr<const UpdateHandlerRelay> updates,
                                     std::shared_ptr<BotProcesses> processes, cache::LeaseTiming lease)
    : provider_(std::move(provider)),
      log_(std::move(log)),
      updates_(std::move(updates)),
      processes_(std::move(processes)),
      lease_(lease) {
  // Both modes record themselves through processes_, so a null is refused here and not met later
  // in the middle of Start.
  if (!processes_) throw std::invalid_argument("the bot manager needs the bot's processes");
}

// The renewal task and the polling thread must end before the members they use are destroyed; on a
// manager that is not running this returns at once.
BotServiceManager::~BotServiceManager() { Stop(); }

void BotServiceManager::Start(const shared::Context& ctx) {
  std::unique_lock lock(mu_);
  if (running_) {
    log_->Info("telegram bot service already running, skipping start");
    return;
  }
  shared::config::TelegramConfig cfg = provider_->GetTelegramConfig(ctx);
  if (!provider_->IsTelegramEnabled(ctx)) {
    log_->Info("telegram bot is disabled, not starting service");
    return;
  }
  if (cfg.BotToken.empty()) {
    log_->Info("telegram bot is not configured, not starting service");
    return;
  }
  current_config_ = cfg;
  // The constructor asks getMe while mu_ is held, so GetBotService and the other getters wait for
  // that answer or its 30 s time-out.
  bot_ = std::make_shared<BotService>(cfg);

  const std::string name = BotName(cfg.BotToken);
  if (!cfg.UsePolling()) {
    log_->Info("starting telegram bot in webhook mode", "webhook_url", cfg.WebhookURL);
    // Said before the hook is set, so that a process stopping meanwhile
    // leaves it in place.
    const auto join = [this, name] {
      // The lambda outlives Start inside the periodic task, hence the copy of name. A failure is
      // just logged, because the next renewal tries again.
      if (auto failure =
              errors::Capture([&] { processes_->JoinWebhook(WebhookPresenceContext(), name, lease_.Hold); })) {
        log_->Warn("failed to record this process in the telegram webhook", "error", failure);
      }
    };
    join();
    // A webhook the API refused is not this process's to hold.
    const auto record = shared::logger::OnFailure(log_, "failed to set webhook");
    // A refusal leaves Start before running_ is set, and Stop would then return early. The part
    // joined above is therefore given back in the failure callback.
    errors::Observed([&] { bot_->SetWebhook(cfg.WebhookURL); },
                     [&](const std::exception_ptr& failure) {
                       record(failure);
                       (void)errors::Capture([&] { processes_->LeaveWebhook(WebhookPresenceContext(), name); });
                     });
    // Kept because Stop must leave under the name it joined with; by then the settings may already
    // hold another token.
    webhook_bot_ = name;
    // With a hold of 30 s, for example, the renewal runs every 10 s, so one late or failed renewal
    // does not yet let the record lapse.
    webhook_presence_ = std::make_unique<scheduler::PeriodicTask>(
        "tg-webhook", std::chrono::duration_cast<std::chrono::milliseconds>(lease_.Hold / 3), join, log_);
    webhook_presence_->Start();
    PublishCommands();
    running_ = true;
    log_->Info("telegram bot webhook configured successfully", "webhook_url", cfg.WebhookURL);
    return;
  }

  if (!cfg.WebhookURL.empty() && cfg.WebhookSecret.empty()) {
    log_->Info("no telegram webhook secret: the bot polls instead of taking updates at its webhook");
  }
  log_->Info("starting telegram bot in polling mode");
  polling_ = std::make_shared<PollingService>(bot_, updates_->Target(), log_, kPollTimeoutSeconds,
                                              PollerLease{processes_, name, lease_});
  // A parent nothing cancels: a loop started from a settings request
  // outlives that request; only the service's own Stop ends it.
  errors::Observed([&] { polling_->Start(shared::Context::Background()); },
                   shared::logger::OnFailure(log_, "failed to start polling service"));
  PublishCommands();
  // Also true while another process polls: the loop has been started and waits for its turn.
  running_ = true;
  log_->Info("telegram bot polling service started successfully");
}

// Called with mu_ held, so it must not lock it again. A failure is logged and swallowed: the bot
// answers commands without the published list.
void BotServiceManager::PublishCommands() {
  if (!bot_) return;
  const auto& commands = DefaultBotCommands();
  if (auto failure = errors::Capture([&] { bot_->SetMyCommands(commands); })) {
    log_->Warn("failed to set bot commands", "error", failure);
    return;
  }
  log_->Info("bot commands configured for auto-completion", "command_count", commands.size());
}

void BotServiceManager::Stop() {
  // The polling service is moved out under the lock and stopped after its release. Its Stop joins
  // the loop, and an update handler there may be waiting for mu_ in GetBotService; joining with
  // the lock held would deadlock.
  std::shared_ptr<PollingService> polling;
  {
    std::unique_lock lock(mu_);
    if (!running_) {
      log_->Debug("telegram bot service not running, nothing to stop");
      return;
    }
    log_->Info("stopping telegram bot service");
    polling = std::move(polling_);
    polling_.reset();
    if (webhook_presence_) {
      // Ended before LeaveWebhook, since a later renewal would record this process again. The
      // renewal takes no lock on mu_, so it can be stopped while mu_ is held.
      webhook_presence_->Stop();
      webhook_presence_.reset();
      // The webhook serves every process behind it: only the last one
      // removes it (when in doubt it stays; a stale hook harms nobody).
      bool last = false;
      // When the call throws, last stays false and the webhook is kept.
      if (auto failure =
              errors::Capture([&] { last = processes_->LeaveWebhook(WebhookPresenceContext(), webhook_bot_); })) {
        log_->Warn("failed to tell whether other server processes run the telegram webhook; it is kept", "error",
                   failure);
      }
      if (!last) {
        log_->Info("telegram webhook kept: other server processes run the bot");
      } else if (bot_) {
        // Needs the client, so it comes before bot_.reset(). A failure does not break off the
        // stop.
        if (auto failure = errors::Capture([&] { bot_->DeleteWebhook(); })) {
          log_->Warn("failed to delete webhook during stop", "error", failure);
        }
      }
    }
    // Drops the manager's share alone; the polling loop and callers that already took a pointer
    // keep the client alive until they are done.
    bot_.reset();
    running_ = false;
  }
  if (polling) polling->Stop();
  log_->Info("telegram bot service stopped");
}

// The lock is released between the two steps, so senders may meet a moment without a bot. If Start
// throws, the old bot stays stopped.
void BotServiceManager::Restart(const shared::Context& ctx) {
  log_->Info("restarting telegram bot service");
  Stop();
  Start(ctx);
}

void BotServiceManager::OnSettingChange(const shared::Context& ctx, const std::string& category,
                                        const nlohmann::json& changes) {
  if (category != "telegram") return;
  // The replace handler keeps dump() from throwing on invalid UTF-8, so that logging cannot
  // prevent the change from being applied. The masked copy is logged because the changes may carry
  // the bot token.
  log_->Info("received telegram configuration change notification", "changes",
             shared::logger::RawJSON{application::setting::MaskedChanges(changes).dump(
                 -1, ' ', false, nlohmann::json::error_handler_t::replace)});
  if (!changes.is_object()) return;
  // Wins over the other keys: {"enabled": false, "bot_token": "x"} stops the bot without a
  // restart. A value that is not a boolean falls through to the restart, where Start asks the
  // provider instead.
  if (auto it = changes.find("enabled"); it != changes.end() && it->is_boolean() && !it->get<bool>()) {
    log_->Info("telegram bot disabled via configuration, stopping service");
    Stop();
    return;
  }
  std::vector<std::string> keys;
  bool restart = false;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    keys.push_back(it.key());
    restart = restart || RestartKey(it.key());
  }
  if (!restart) {
    log_->Debug("configuration changes do not require restart");
    return;
  }
  log_->Info("configuration changes require service restart", "changed_keys", keys);
  // The new values are not handed over: Start reads them from provider_, which must already return
  // them when this notification arrives.
  Restart(ctx);
}

// Returns a shared copy, so the caller's client stays valid even if Stop runs right afterwards.
std::shared_ptr<BotService> BotServiceManager::GetBotService() const {
  std::shared_lock lock(mu_);
  return bot_;
}

std::shared_ptr<PollingService> BotServiceManager::GetPollingService() const {
  std::shared_lock lock(mu_);
  return polling_;
}

bool BotServiceManager::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

// Stop does not clear this, so it may describe a bot that no longer runs; TestConnection still
// takes the API address from it.
std::optional<shared::config::TelegramConfig> BotServiceManager::GetCurrentConfig() const {
  std::shared_lock lock(mu_);
  return current_config_;
}

std::string BotServiceManager::GetBotLink() const {
  std::shared_lock lock(mu_);
  return bot_ ? bot_->GetBotLink() : std::string();
}

// as_const selects the const overload; a plain call would pick this function again and recurse
// without end.
std::string BotServiceManager::GetBotLink() { return std::as_const(*this).GetBotLink(); }

std::string BotServiceManager::TestConnection(const std::string& bot_token) {
  if (bot_token.empty()) throw errors::Error("bot token is empty");
  shared::config::TelegramConfig cfg;
  cfg.BotToken = bot_token;
  if (const auto current = GetCurrentConfig()) {
    cfg.APIBaseURL = current->APIBaseURL;
  } else {
    cfg.APIBaseURL = provider_->GetTelegramConfig(shared::Context::Background()).APIBaseURL;
  }
  // The constructor calls getMe and swallows its failure, so an empty user name stands for a
  // refused token as well as for a network failure.
  const BotService probe(cfg);
  if (probe.GetBotUsername().empty()) throw errors::Error("failed to get bot info, token may be invalid");
  return probe.GetBotUsername();
}

DynamicBotService::DynamicBotService(std::shared_ptr<BotServiceManager> manager, shared::logger::LoggerPtr log)
    : manager_(std::move(manager)), log_(std::move(log)) {}

// Finds the client anew for each call, or logs and throws. A chat_id of 0 means that there is no
// chat to name in the log.
std::shared_ptr<BotService> DynamicBotService::Current(const char* skipped, std::int64_t chat_id) const {
  auto manager = manager_.lock();
  auto bot = manager ? manager->GetBotService() : nullptr;
  if (bot) return bot;
  if (chat_id != 0) {
    log_->Debug(skipped, "chat_id", chat_id);
  } else {
    log_->Debug(skipped);
  }
  throw application::telegram::BotNotRunningError();
}

void DynamicBotService::SendMessage(std::int64_t chat_id, const std::string& text) {
  // The returned shared_ptr lives until the end of this statement, so a Stop on another thread
  // cannot destroy the client during the request.
  Current("telegram message skipped: bot service not available", chat_id)->SendMessage(chat_id, text);
}

void DynamicBotService::SendMessageMarkdown(std::int64_t chat_id, const std::string& text) {
  Current("telegram markdown message skipped: bot service not available", chat_id)->SendMessageMarkdown(chat_id, text);
}

void DynamicBotService::SendMessageWithKeyboard(std::int64_t chat_id, const std::string& text,
                                                const nlohmann::json& keyboard) {
  Current("telegram message with keyboard skipped: bot service not available", chat_id)
      ->SendMessageWithKeyboard(chat_id, text, keyboard);
}

void DynamicBotService::SendMessageWithInlineKeyboard(std::int64_t chat_id, const std::string& text,
                                                      const nlohmann::json& keyboard) {
  Current("telegram message with inline keyboard skipped: bot service not available", chat_id)
      ->SendMessageWithInlineKeyboard(chat_id, text, keyboard);
}

void DynamicBotService::AnswerCallbackQuery(const std::string& callback_query_id, const std::string& text,
                                            bool show_alert) {
  // A callback answer is addressed by its query id, so 0 is passed for the chat.
  Current("telegram callback answer skipped: bot service not available", 0)
      ->AnswerCallbackQuery(callback_query_id, text, show_alert);
}

void DynamicBotService::EditMessageReplyMarkup(std::int64_t chat_id, std::int64_t message_id,
                                               const nlohmann::json& keyboard) {
  Current("telegram message reply markup edit skipped: bot service not available", chat_id)
      ->EditMessageReplyMarkup(chat_id, message_id, keyboard);
}

void DynamicBotService::EditMessageWithInlineKeyboard(std::int64_t chat_id, std::int64_t message_id,
                                                      const std::string& text, const nlohmann::json& keyboard) {
  Current("telegram message edit skipped: bot service not available", chat_id)
      ->EditMessageWithInlineKeyboard(chat_id, message_id, text, keyboard);
}

// Unlike the sends, this does not throw without a manager or a bot; the link is then empty.
std::string DynamicBotService::GetBotLink() const {
  auto manager = manager_.lock();
  return manager ? manager->GetBotLink() : std::string();
}

// Makes the same test as Current: true means that a send would find a client. It does not look at
// the manager's running_.
bool DynamicBotService::IsBotRunning() const {
  auto manager = manager_.lock();
  return manager && manager->GetBotService() != nullptr;
}

}  // namespace tavok::infrastructure::telegram
