#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/relay.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::telegram {
class TelegramBindingRepository;
class AdminTelegramBindingRepository;
}  // namespace tavok::domain::telegram
namespace tavok::application::traffic {
class HourlyTrafficCache;
}
namespace tavok::application::telegram {
class ServiceDDD;
class AdminServiceDDD;
class WebhookCommands;
class PollingUpdateHandler;
class MuteNotificationUseCase;
class AdminNotificationProcessor;
class CheckOfflineUseCase;
class SendDailySummaryUseCase;
class SendWeeklySummaryUseCase;
class DailyUsageReader;
class PeriodUseReader;
class UpdateHandler;
}  // namespace tavok::application::telegram
namespace tavok::application::setting {
class SettingProvider;
}  // namespace tavok::application::setting
namespace tavok::infrastructure::cache {
class RedisClaims;
class RedisClient;
}  // namespace tavok::infrastructure::cache
namespace tavok::infrastructure::telegram {
class BotServiceManager;
class DynamicBotService;
}  // namespace tavok::infrastructure::telegram
namespace tavok::infrastructure::scheduler {
class AdminNotificationScheduler;
class ReminderScheduler;
struct SlotSource;
}  // namespace tavok::infrastructure::scheduler
namespace tavok::interfaces::http::handlers {
class TelegramHandler;
class AdminTelegramHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

struct SettingStore;
struct Stores;

// The user side of the Telegram bot and the bot itself.
struct TelegramDeps {
  std::shared_ptr<application::telegram::ServiceDDD> TelegramService;
  std::shared_ptr<infrastructure::telegram::BotServiceManager> TelegramBotManager;
  std::shared_ptr<infrastructure::telegram::DynamicBotService> DynamicBotService;
  std::shared_ptr<domain::telegram::TelegramBindingRepository> TelegramBindingRepo;
  // The settings the manager follows (and holds): ReleaseTelegram ends the
  // subscription.
  std::shared_ptr<application::setting::SettingProvider> Settings;
  // The polling loop's handler: it answers through the bot the manager
  // runs, so the manager takes it through this relay, which
  // CompleteTelegram binds.
  std::shared_ptr<shared::utils::Relay<application::telegram::UpdateHandler>> UpdateHandler;
  // Filled by CompleteTelegram: the command handlers of the two modes and
  // the webhook and binding handler.
  std::shared_ptr<application::telegram::WebhookCommands> WebhookCommands;
  std::shared_ptr<application::telegram::PollingUpdateHandler> PollingHandler;
  std::shared_ptr<handlers::TelegramHandler> TelegramHandler;
  // The reminders, every 6 hours, once per slot across the processes;
  // built, not started (the server command starts it).
  std::shared_ptr<infrastructure::scheduler::ReminderScheduler> ReminderScheduler;
};

// Builds the binding store and the bind-code store, the bot manager over
// the settings provider (subscribed to it; one poller among the server
// processes and the webhook kept while any of them runs it, agreed through
// `claims`, held 30 s or as the slots' test timing says), DynamicBotService,
// and the user facade with its reminder job (the subscriptions' period use
// read through `usage`, as the quota counts it) and the reminder scheduler
// over `slots`.
// Reaches no outside service while building.
// Unsubscribes the manager from the settings, which hold it as it holds
// them; for the end of the process's composition, once the bot is stopped.
void ReleaseTelegram(TelegramDeps& deps);

TelegramDeps NewTelegram(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                         const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                         const std::shared_ptr<infrastructure::cache::RedisClaims>& claims, const Stores& stores,
                         const SettingStore& settings,
                         const std::shared_ptr<application::telegram::PeriodUseReader>& usage,
                         const infrastructure::scheduler::SlotSource& slots);

// The administrator side of the bot.
struct AdminTelegramDeps {
  std::shared_ptr<handlers::AdminTelegramHandler> AdminTelegramHandler;
  std::shared_ptr<domain::telegram::AdminTelegramBindingRepository> AdminTelegramBindingRepo;
  // The bindings, the alerts of the agent hub and the new-user and payment
  // notices.
  std::shared_ptr<application::telegram::AdminServiceDDD> AdminNotificationService;
  std::shared_ptr<application::telegram::CheckOfflineUseCase> CheckOffline;
  std::shared_ptr<application::telegram::SendDailySummaryUseCase> DailySummary;
  std::shared_ptr<application::telegram::SendWeeklySummaryUseCase> WeeklySummary;
  std::shared_ptr<application::telegram::AdminNotificationProcessor> AdminNotificationProcessor;
  // Built, not started (the router starts it after the bot).
  std::shared_ptr<infrastructure::scheduler::AdminNotificationScheduler> AdminNotificationScheduler;
  std::shared_ptr<application::telegram::MuteNotificationUseCase> MuteNotificationUC;
};

// The administrator bindings and code store, the facade with its alerts
// (roles read from the user store at every send), the offline check with
// its Redis locks, the two summaries, the processor and scheduler (2
// minutes; 09:00 daily; Monday 09:00 weekly; each once per slot across the
// processes through `slots`), and the mute use case over the node and
// forward-agent stores.
AdminTelegramDeps NewAdminTelegram(const std::shared_ptr<shared::db::Database>& db,
                                   const shared::logger::LoggerPtr& logger,
                                   const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                                   const Stores& stores,
                                   const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly,
                                   const std::shared_ptr<application::telegram::DailyUsageReader>& daily,
                                   const TelegramDeps& telegram, const infrastructure::scheduler::SlotSource& slots);

// The command handlers of both modes over the user and administrator
// facades, the mute use case and DynamicBotService as the button answerer;
// the webhook handler (initial secret from telegram.webhook_secret, later
// ones from the settings); binds the bot's update relay to the polling
// handler.
void CompleteTelegram(TelegramDeps& telegram, const AdminTelegramDeps& admin, const shared::config::Config& cfg,
                      const shared::logger::LoggerPtr& logger, const SettingStore& settings);

}  // namespace tavok::interfaces::http::wire
