#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/telegram/bot_ports.hpp"
#include "internal/application/telegram/ports.hpp"
#include "internal/domain/telegram/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::telegram {

// One line of a traffic reminder.
struct HighUsageInfo {
  std::string PlanName;
  std::string ResourceType;  // "forward_rule", "node", or "" (every type: hybrid plans), as the quota counts
  std::uint64_t UsedBytes = 0;
  std::uint64_t Limit = 0;
  std::int64_t Percent = 0;
};

// The texts of the two reminders.
std::string BuildExpiringText(const std::vector<domain::subscription::SubscriptionPtr>& subscriptions,
                              int expiring_days, shared::Instant now);
std::string BuildTrafficText(const std::vector<HighUsageInfo>& lines, int threshold);
// Whole percent of the limit used, in integers (the limit is not 0).
std::int64_t UsagePercent(std::uint64_t used, std::uint64_t limit);

// Sends the expiry and traffic reminders that are due: each bound user
// gets at most one of each kind per business day. A reminder is recorded
// on the binding only after it reached Telegram, and the record writes only
// its own time, so a failed or undelivered send is tried again at the next
// run and preferences saved meanwhile stand.
//
// A plan's use in a traffic reminder is the sum of its subscriptions'
// uses as their quotas count them (PeriodUseReader), each from its own
// period start, against the plan's limit.
class ProcessReminderUseCase {
 public:
  // usage: the subscriptions' period use; sender: the bot. All are required.
  ProcessReminderUseCase(std::shared_ptr<domain::telegram::TelegramBindingRepository> bindings,
                         std::shared_ptr<SubscriptionReader> subscriptions, std::shared_ptr<PlanReader> plans,
                         std::shared_ptr<PeriodUseReader> usage, std::shared_ptr<BotMessenger> sender,
                         shared::logger::LoggerPtr log);

  // Always succeeds; failures are logged and counted per binding.
  void ProcessReminders(const shared::Context& ctx);

  struct Counts {
    int sent = 0;
    int errors = 0;
  };

 private:
  Counts ProcessExpiring(const shared::Context& ctx, shared::Instant now);
  Counts ProcessTraffic(const shared::Context& ctx, shared::Instant now);
  // Sends, then records; false (logged) when either fails.
  bool Deliver(const shared::Context& ctx, const domain::telegram::TelegramBinding& binding, const std::string& text,
               bool expiring);

  std::shared_ptr<domain::telegram::TelegramBindingRepository> bindings_;
  std::shared_ptr<SubscriptionReader> subscriptions_;
  std::shared_ptr<PlanReader> plans_;
  std::shared_ptr<PeriodUseReader> usage_;
  std::shared_ptr<BotMessenger> sender_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::telegram
