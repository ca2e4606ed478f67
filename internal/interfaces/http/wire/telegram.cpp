/*
 * Builds the Telegram side in three steps that must run in this order: the bot with the user
 * services, then the administrators' services on top of that bot, then the command handlers that
 * need both. The bot manager wants an update handler before the services behind it exist, so it
 * first gets an unbound relay, which the last step binds. A separate function takes the bot
 * manager off the setting provider again. The schedulers are built but not started here.
 */
#include "internal/interfaces/http/wire/telegram.hpp"

#include <utility>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/telegram/services/admin_telegram_service.hpp"
#include "internal/application/telegram/services/bot_commands.hpp"
#include "internal/application/telegram/services/user_telegram_service.hpp"
#include "internal/application/telegram/usecases/summary_use_cases.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/infrastructure/adapters/telegram_adapters.hpp"
#include "internal/infrastructure/cache/telegram_stores.hpp"
#include "internal/infrastructure/repository/telegram_binding_repository.hpp"
#include "internal/infrastructure/scheduler/slots.hpp"
#include "internal/infrastructure/scheduler/telegram_schedulers.hpp"
#include "internal/infrastructure/telegram/bot_processes.hpp"
#include "internal/infrastructure/telegram/bot_service_manager.hpp"
#include "internal/interfaces/http/handlers/telegram_handler.hpp"
#include "internal/interfaces/http/wire/setting.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/shared/config/config.hpp"

namespace tavok::interfaces::http::wire {

namespace {

namespace telegram_app = application::telegram;

// The reminders' two reads over the subscription stores.
class SubscriptionReaderAdapter : public telegram_app::SubscriptionReader, public telegram_app::PlanReader {
 public:
  SubscriptionReaderAdapter(std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                            std::shared_ptr<domain::subscription::PlanRepository> plans)
      : subscriptions_(std::move(subscriptions)), plans_(std::move(plans)) {}
  // Both reads pass straight through, so an empty list or a null plan from the store reaches the
  // reminder code unchanged.
  std::vector<domain::subscription::SubscriptionPtr> GetActiveByUserID(const shared::Context& ctx,
                                                                       std::uint64_t user_id) override {
    return subscriptions_->GetActiveByUserID(ctx, user_id);
  }
  // This is the plan reader's GetByID: the id is a plan's, although the class holds the
  // subscription store as well.
  domain::subscription::PlanPtr GetByID(const shared::Context& ctx, std::uint64_t plan_id) override {
    return plans_->GetByID(ctx, plan_id);
  }

 private:
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
};

// How long a process holds the bot's poller (and its part in the webhook)
// without renewing it, and how often a waiting process asks: a dead
// poller's bot is polled again within 40 s.
constexpr infrastructure::cache::LeaseTiming kBotLease{std::chrono::seconds(30), std::chrono::seconds(10)};

}  // namespace

// The provider and the bot manager are each handed the other while building; this undoes the
// provider's side. It does nothing if either pointer is empty, as in a TelegramDeps that was never
// filled, and it leaves both pointers set.
void ReleaseTelegram(TelegramDeps& deps) {
  if (deps.Settings && deps.TelegramBotManager) deps.Settings->Unsubscribe(deps.TelegramBotManager);
}

TelegramDeps NewTelegram(const std::shared_ptr<shared::db::Database>& db, const shared::logger::LoggerPtr& logger,
                         const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                         const std::shared_ptr<infrastructure::cache::RedisClaims>& claims, const Stores& stores,
                         const SettingStore& settings, const std::shared_ptr<telegram_app::PeriodUseReader>& usage,
                         const infrastructure::scheduler::SlotSource& slots) {
  TelegramDeps deps;
  deps.TelegramBindingRepo = std::make_shared<infrastructure::repository::TelegramBindingRepositoryImpl>(db, logger);
  // Still unbound when the manager receives it. CompleteTelegram binds the real handler, so that
  // step belongs before the bot begins to take updates.
  deps.UpdateHandler = shared::utils::Relay<telegram_app::UpdateHandler>::New("telegram polling handler");
  // A test interval above zero selects the slots' own timing for the bot lease. With zero, the
  // normal case, kBotLease applies: held for 30 s, asked for every 10 s.
  deps.TelegramBotManager = std::make_shared<infrastructure::telegram::BotServiceManager>(
      settings.Provider, logger, deps.UpdateHandler,
      std::make_shared<infrastructure::telegram::RedisBotProcesses>(redis, claims),
      slots.TestInterval.count() > 0 ? slots.Timing : kBotLease);
  deps.DynamicBotService =
      std::make_shared<infrastructure::telegram::DynamicBotService>(deps.TelegramBotManager, logger);
  // The manager is the provider's one subscriber: Telegram setting changes
  // start, stop or restart the bot.
  settings.Provider->Subscribe(deps.TelegramBotManager);
  // Kept so that ReleaseTelegram can unsubscribe from the same provider without being given the
  // settings again.
  deps.Settings = settings.Provider;

  // One adapter serves as subscription reader and as plan reader, hence the repeated argument
  // below; the bot service is repeated in the same way for its two roles.
  auto reader = std::make_shared<SubscriptionReaderAdapter>(stores.Subscriptions, stores.Plans);
  deps.TelegramService = std::make_shared<telegram_app::ServiceDDD>(
      deps.TelegramBindingRepo, reader, reader, usage, infrastructure::cache::TelegramVerifyStore::ForUsers(redis),
      deps.DynamicBotService, deps.DynamicBotService, logger);
  // Has to follow the service, because the reminder use case is taken from it.
  deps.ReminderScheduler = std::make_shared<infrastructure::scheduler::ReminderScheduler>(
      deps.TelegramService->GetProcessReminderUseCase(), slots, logger);
  logger->Info("telegram components initialized with hot-reload support");
  return deps;
}

// Expects the result of NewTelegram, since the bot service and the bot manager are read from it.
// Users, nodes, forward agents and subscriptions come from the shared stores, so nothing here
// opens a second view of them.
AdminTelegramDeps NewAdminTelegram(const std::shared_ptr<shared::db::Database>& db,
                                   const shared::logger::LoggerPtr& logger,
                                   const std::shared_ptr<infrastructure::cache::RedisClient>& redis,
                                   const Stores& stores,
                                   const std::shared_ptr<application::traffic::HourlyTrafficCache>& hourly,
                                   const std::shared_ptr<telegram_app::DailyUsageReader>& daily,
                                   const TelegramDeps& telegram, const infrastructure::scheduler::SlotSource& slots) {
  AdminTelegramDeps deps;
  deps.AdminTelegramBindingRepo =
      std::make_shared<infrastructure::repository::AdminTelegramBindingRepositoryImpl>(db, logger);
  // The same role checker goes to the administrators' service, the offline check and the
  // summaries, so one rule decides for all of them.
  auto roles = std::make_shared<infrastructure::adapters::TelegramRoleChecker>(stores.Users);
  // Joins nodes and forward agents behind one object, which muting, the offline check and the
  // summaries share.
  auto fleet = std::make_shared<infrastructure::adapters::TelegramFleetStore>(stores.Nodes, stores.ForwardAgents);
  const auto& bot = telegram.DynamicBotService;

  // Uses the administrators' verify store, while the user service in NewTelegram uses the one for
  // users; exchanging them would mix the two binding flows.
  deps.AdminNotificationService = std::make_shared<telegram_app::AdminServiceDDD>(
      deps.AdminTelegramBindingRepo, infrastructure::cache::TelegramVerifyStore::ForAdmins(redis), bot, bot,
      telegram.TelegramBotManager, roles, logger);
  deps.MuteNotificationUC = std::make_shared<telegram_app::MuteNotificationUseCase>(fleet, logger);
  // Only this check gets an alert de-duplicator; the two summaries below are built without one.
  deps.CheckOffline = std::make_shared<telegram_app::CheckOfflineUseCase>(
      deps.AdminTelegramBindingRepo, fleet, std::make_shared<infrastructure::cache::AlertDeduplicator>(redis), bot, bot,
      roles, logger);
  // Filled by position, with bot given twice for two roles. The daily and the weekly summary
  // receive the same sources, so a new source has to be added only here.
  const telegram_app::SummarySources sources{
      deps.AdminTelegramBindingRepo,
      std::make_shared<infrastructure::adapters::TelegramAccountCensus>(stores.Users, stores.Subscriptions, logger),
      fleet,
      hourly,
      daily,
      bot,
      bot,
      roles};
  deps.DailySummary = std::make_shared<telegram_app::SendDailySummaryUseCase>(sources, logger);
  deps.WeeklySummary = std::make_shared<telegram_app::SendWeeklySummaryUseCase>(sources, logger);
  // Bundles the offline check and both summaries into the one object the scheduler drives, so all
  // three must be built before it.
  deps.AdminNotificationProcessor = std::make_shared<telegram_app::AdminNotificationProcessor>(
      deps.CheckOffline, deps.DailySummary, deps.WeeklySummary);
  deps.AdminNotificationScheduler = std::make_shared<infrastructure::scheduler::AdminNotificationScheduler>(
      deps.AdminNotificationProcessor, slots, logger, infrastructure::scheduler::AdminNotificationScheduler::Options{});
  deps.AdminTelegramHandler = std::make_shared<handlers::AdminTelegramHandler>(deps.AdminNotificationService, logger);
  return deps;
}

// Changes telegram in place and needs the filled results of both earlier steps: the relay, the
// user service and the bot from one, the administrators' service and the mute use case from the
// other.
void CompleteTelegram(TelegramDeps& telegram, const AdminTelegramDeps& admin, const shared::config::Config& cfg,
                      const shared::logger::LoggerPtr& logger, const SettingStore& settings) {
  // Polling and webhook get the same set of services, so a command acts on the same objects
  // whichever way it arrives.
  const telegram_app::CommandServices services{telegram.TelegramService, admin.AdminNotificationService,
                                               admin.MuteNotificationUC, telegram.DynamicBotService};
  telegram.PollingHandler = std::make_shared<telegram_app::PollingUpdateHandler>(services, logger);
  // From here on the relay the bot manager has held since NewTelegram leads to a real handler.
  telegram.UpdateHandler->Bind(telegram.PollingHandler);
  telegram.WebhookCommands = std::make_shared<telegram_app::WebhookCommands>(services, logger);
  // The webhook secret is read from the configuration once, here, while the setting provider is
  // handed over whole. A later change of settings does not alter the secret this handler was
  // given.
  telegram.TelegramHandler = std::make_shared<handlers::TelegramHandler>(
      telegram.TelegramService, telegram.WebhookCommands, settings.Provider, cfg.Telegram.WebhookSecret, logger);
}

}  // namespace tavok::interfaces::http::wire
