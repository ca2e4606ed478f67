#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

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
namespace tavok::domain::user {
class Repository;
}
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::forward {
class AgentRepository;
}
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
}  // namespace tavok::application::telegram
namespace tavok::application::agenthub {
class NodeAlertNotifier;
}
namespace tavok::infrastructure::cache {
class RedisClient;
}
namespace tavok::infrastructure::telegram {
class BotServiceManager;
class DynamicBotService;
}  // namespace tavok::infrastructure::telegram
namespace tavok::infrastructure::scheduler {
class AdminNotificationScheduler;
}
namespace tavok::interfaces::http::handlers {
class TelegramHandler;
class AdminTelegramHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

struct SettingDeps;
struct SubscriptionDeps;

// The user side of the Telegram bot and the bot itself.
struct TelegramDeps {
  std::shared_ptr<handlers::TelegramHandler> TelegramHandler;
  std::shared_ptr<application::telegram::ServiceDDD> TelegramService;
  std::shared_ptr<infrastructure::telegram::BotServiceManager> TelegramBotManager;
  std::shared_ptr<infrastructure::telegram::DynamicBotService> DynamicBotService;
  // The command handlers of the two modes; CompleteTelegram gives them the
  // administrator side.
  std::shared_ptr<application::telegram::WebhookCommands> WebhookCommands;
  std::shared_ptr<application::telegram::PollingUpdateHandler> PollingHandler;
  std::shared_ptr<domain::telegram::TelegramBindingRepository> TelegramBindingRepo;
};

// Builds the binding store and the bind-code store, the user facade with
// its reminder job, the polling handler, the bot manager (subscribed to the
// settings and set as their connection tester), DynamicBotService and the
// webhook handler. Reaches no outside service while building.
TelegramDeps NewTelegram(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                         const shared::logger::LoggerPtr& logger,
                         const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                         const SubscriptionDeps& subscriptions,
                         const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly,
                         const SettingDeps& settings);

// The administrator side of the bot.
struct AdminTelegramDeps {
  std::shared_ptr<handlers::AdminTelegramHandler> AdminTelegramHandler;
  std::shared_ptr<domain::telegram::AdminTelegramBindingRepository> AdminTelegramBindingRepo;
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
// minutes; 09:00 daily; Monday 09:00 weekly), and the mute use case over
// the node and forward-agent stores.
AdminTelegramDeps NewAdminTelegram(
    const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
    const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
    const std::shared_ptr<domain::user::Repository>& users, const std::shared_ptr<domain::node::NodeRepository>& nodes,
    const std::shared_ptr<domain::forward::AgentRepository>& agents, const SubscriptionDeps& subscriptions,
    const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly, const TelegramDeps& telegram);

// Gives the command handlers the administrator facade, the mute use case
// and DynamicBotService as the button answerer.
void CompleteTelegram(const TelegramDeps& telegram, const AdminTelegramDeps& admin);

// The node hub's alert port over the administrator facade: the minutes
// offline are counted from the node's last report, whatever the hub says.
std::shared_ptr<application::agenthub::NodeAlertNotifier> NewNodeAlertNotifier(const AdminTelegramDeps& admin);

// Connects the daily usage statistics to the reminders and summaries
// (until then the days before the last 24 hours count 0).
void SetTelegramDailyUsageReader(const TelegramDeps& telegram, const AdminTelegramDeps& admin,
                                 std::shared_ptr<application::telegram::DailyUsageReader> reader);

}  // namespace tavok::interfaces::http::wire
