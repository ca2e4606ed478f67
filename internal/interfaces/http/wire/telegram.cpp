#include "internal/interfaces/http/wire/telegram.hpp"

#include <utility>

#include "internal/application/agenthub/agent_callbacks.hpp"
#include "internal/application/setting/services/service_ddd.hpp"
#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/telegram/services/admin_service_ddd.hpp"
#include "internal/application/telegram/services/bot_commands.hpp"
#include "internal/application/telegram/services/service_ddd.hpp"
#include "internal/application/telegram/usecases/process_reminder_use_case.hpp"
#include "internal/application/telegram/usecases/summary_use_cases.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/infrastructure/adapters/telegram_adapters.hpp"
#include "internal/infrastructure/cache/telegram_stores.hpp"
#include "internal/infrastructure/repository/telegram_binding_repository.hpp"
#include "internal/infrastructure/scheduler/telegram_schedulers.hpp"
#include "internal/infrastructure/telegram/bot_service_manager.hpp"
#include "internal/interfaces/http/handlers/telegram_handler.hpp"
#include "internal/interfaces/http/wire/setting.hpp"
#include "internal/interfaces/http/wire/subscription.hpp"
#include "internal/shared/config/config.hpp"

namespace tavok::interfaces::http::wire {

namespace {

namespace app = application::telegram;

// The reminders' two reads over the subscription stores.
class SubscriptionReaderAdapter : public app::SubscriptionReader, public app::PlanReader {
 public:
  SubscriptionReaderAdapter(std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                            std::shared_ptr<domain::subscription::PlanRepository> plans)
      : subscriptions_(std::move(subscriptions)), plans_(std::move(plans)) {}
  std::vector<domain::subscription::SubscriptionPtr> GetActiveByUserID(const shared::Context& ctx,
                                                                       std::uint64_t user_id) override {
    return subscriptions_->GetActiveByUserID(ctx, user_id);
  }
  domain::subscription::PlanPtr GetByID(const shared::Context& ctx, std::uint64_t plan_id) override {
    return plans_->GetByID(ctx, plan_id);
  }

 private:
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
};

// The node hub's callbacks into the administrator facade.
class NodeAlerts : public application::agenthub::NodeAlertNotifier {
 public:
  explicit NodeAlerts(std::shared_ptr<app::AdminServiceDDD> admin) : admin_(std::move(admin)) {}
  void NotifyNodeOnline(const shared::Context& ctx, std::uint64_t node_id, const std::string& node_sid,
                        const std::string& node_name, bool muted) override {
    admin_->NotifyNodeOnline(ctx, {node_id, node_sid, node_name, muted});
  }
  void NotifyNodeOffline(const shared::Context& ctx, std::uint64_t node_id, const std::string& node_sid,
                         const std::string& node_name, shared::Instant last_seen, int, bool muted) override {
    admin_->NotifyNodeOffline(ctx, {node_id, node_sid, node_name, last_seen, muted});
  }

 private:
  std::shared_ptr<app::AdminServiceDDD> admin_;
};

}  // namespace

std::shared_ptr<application::agenthub::NodeAlertNotifier> NewNodeAlertNotifier(const AdminTelegramDeps& admin) {
  return std::make_shared<NodeAlerts>(admin.AdminNotificationService);
}

TelegramDeps NewTelegram(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                         const shared::logger::LoggerPtr& logger,
                         const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                         const SubscriptionDeps& subscriptions,
                         const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly,
                         const SettingDeps& settings) {
  TelegramDeps deps;
  deps.TelegramBindingRepo = std::make_shared<infrastructure::repository::TelegramBindingRepositoryImpl>(db, logger);
  auto codes = infrastructure::cache::TelegramVerifyStore::ForUsers(redis);
  auto reader =
      std::make_shared<SubscriptionReaderAdapter>(subscriptions.SubscriptionRepo, subscriptions.SubscriptionPlanRepo);
  deps.TelegramService = std::make_shared<app::ServiceDDD>(deps.TelegramBindingRepo, reader, reader, hourly, codes,
                                                           nullptr, nullptr, logger);
  deps.PollingHandler = std::make_shared<app::PollingUpdateHandler>(
      app::CommandServices{deps.TelegramService, nullptr, nullptr, nullptr}, logger);

  const auto& provider = settings.SettingService->Provider();
  deps.TelegramBotManager =
      std::make_shared<infrastructure::telegram::BotServiceManager>(provider, logger, deps.PollingHandler);
  deps.DynamicBotService =
      std::make_shared<infrastructure::telegram::DynamicBotService>(deps.TelegramBotManager, logger);
  deps.TelegramService->SetBotService(deps.DynamicBotService, deps.DynamicBotService);

  settings.SettingService->Subscribe(deps.TelegramBotManager);
  settings.SettingService->SetTelegramTester(deps.TelegramBotManager);

  deps.WebhookCommands = std::make_shared<app::WebhookCommands>(
      app::CommandServices{deps.TelegramService, nullptr, nullptr, nullptr}, logger);
  deps.TelegramHandler = std::make_shared<handlers::TelegramHandler>(deps.TelegramService, deps.WebhookCommands,
                                                                     provider, cfg.Telegram.WebhookSecret, logger);
  logger->Info("telegram components initialized with hot-reload support");
  return deps;
}

AdminTelegramDeps NewAdminTelegram(
    const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
    const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
    const std::shared_ptr<domain::user::Repository>& users, const std::shared_ptr<domain::node::NodeRepository>& nodes,
    const std::shared_ptr<domain::forward::AgentRepository>& agents, const SubscriptionDeps& subscriptions,
    const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly, const TelegramDeps& telegram) {
  AdminTelegramDeps deps;
  deps.AdminTelegramBindingRepo =
      std::make_shared<infrastructure::repository::AdminTelegramBindingRepositoryImpl>(db, logger);
  auto roles = std::make_shared<infrastructure::adapters::TelegramRoleChecker>(users);
  auto fleet = std::make_shared<infrastructure::adapters::TelegramFleetStore>(nodes, agents);
  const auto& bot = telegram.DynamicBotService;

  deps.AdminNotificationService = std::make_shared<app::AdminServiceDDD>(
      deps.AdminTelegramBindingRepo, infrastructure::cache::TelegramVerifyStore::ForAdmins(redis), bot, bot,
      telegram.TelegramBotManager, roles, logger);
  deps.MuteNotificationUC = std::make_shared<app::MuteNotificationUseCase>(fleet, logger);
  deps.CheckOffline = std::make_shared<app::CheckOfflineUseCase>(
      deps.AdminTelegramBindingRepo, fleet, std::make_shared<infrastructure::cache::AlertDeduplicator>(redis), bot, bot,
      roles, logger);
  const app::SummarySources sources{
      deps.AdminTelegramBindingRepo,
      std::make_shared<infrastructure::adapters::TelegramAccountCensus>(users, subscriptions.SubscriptionRepo, logger),
      fleet,
      hourly,
      nullptr,
      bot,
      bot,
      roles};
  deps.DailySummary = std::make_shared<app::SendDailySummaryUseCase>(sources, logger);
  deps.WeeklySummary = std::make_shared<app::SendWeeklySummaryUseCase>(sources, logger);
  deps.AdminNotificationProcessor =
      std::make_shared<app::AdminNotificationProcessor>(deps.CheckOffline, deps.DailySummary, deps.WeeklySummary);
  deps.AdminNotificationScheduler = std::make_shared<infrastructure::scheduler::AdminNotificationScheduler>(
      deps.AdminNotificationProcessor, logger, infrastructure::scheduler::AdminNotificationScheduler::Options{});
  deps.AdminTelegramHandler = std::make_shared<handlers::AdminTelegramHandler>(deps.AdminNotificationService, logger);
  return deps;
}

void CompleteTelegram(const TelegramDeps& telegram, const AdminTelegramDeps& admin) {
  telegram.WebhookCommands->SetAdminService(admin.AdminNotificationService);
  telegram.WebhookCommands->SetMuteService(admin.MuteNotificationUC);
  telegram.WebhookCommands->SetCallbackAnswerer(telegram.DynamicBotService);
  telegram.PollingHandler->SetAdminBinder(admin.AdminNotificationService);
  telegram.PollingHandler->SetMuteService(admin.MuteNotificationUC);
  telegram.PollingHandler->SetCallbackAnswerer(telegram.DynamicBotService);
}

void SetTelegramDailyUsageReader(const TelegramDeps& telegram, const AdminTelegramDeps& admin,
                                 std::shared_ptr<application::telegram::DailyUsageReader> reader) {
  telegram.TelegramService->GetProcessReminderUseCase()->SetDailyUsageReader(reader);
  admin.DailySummary->SetDailyUsageReader(reader);
  admin.WeeklySummary->SetDailyUsageReader(reader);
}

}  // namespace tavok::interfaces::http::wire
