/*
 * Sends two kinds of Telegram reminder to bound users: subscriptions about to end, and plans whose
 * traffic has passed the user's threshold. ProcessReminders fixes one time for the run and makes
 * the expiry pass, then the traffic pass. Each pass asks the repository for due bindings, checks
 * each one again, gathers its subscriptions, builds a text and hands it to Deliver. Deliver sends
 * before it records, so a reminder that was not sent stays due. Failures are logged and counted
 * within a pass, so one binding's trouble does not stop the rest.
 */
#include "internal/application/telegram/usecases/process_reminder_use_case.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <utility>

#include "internal/application/telegram/services/hourly_traffic_window.hpp"
#include "internal/application/telegram/services/messages.hpp"
#include "internal/domain/telegram/telegram_binding.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::application::telegram {

namespace {

namespace errors = shared::errors;
namespace ds = domain::subscription;
using shared::utils::HTMLEscape;

// Rounds up to whole 24-hour days by adding a day less one tick before dividing. With 25 hours
// left it gives 2, with exactly 24 hours 1, and with one tick left still 1; only an end at or
// before now gives 0.
std::int64_t DaysLeft(shared::Instant end, shared::Instant now) {
  if (end <= now) return 0;
  const auto left = end - now;
  constexpr auto kDay = std::chrono::duration_cast<shared::Instant::duration>(std::chrono::hours(24));
  return (left + kDay - shared::Instant::duration(1)) / kDay;
}

// The limits are tested from the smallest up, so 0 and 1 share the red mark, 2 and 3 are orange
// and anything longer is yellow.
std::string_view Marker(std::int64_t days) {
  if (days <= 1) return "🔴";
  if (days <= 3) return "🟠";
  return "🟡";
}

}  // namespace

// The division drops the fraction: 2 used of 3 gives 200 / 3 = 66. The result is not capped at
// 100, so 3 used of 2 gives 150. A zero limit returns 0 before it could be divided by.
std::int64_t UsagePercent(std::uint64_t used, std::uint64_t limit) {
  if (limit == 0) return 0;
  // Whole percents of a 64-bit count, without the rounding of a double.
  __extension__ using Wide = unsigned __int128;
  // The count is widened before it is multiplied. In 64 bits, times 100 would wrap from about
  // 1.8e17 bytes up.
  const Wide p = static_cast<Wide>(used) * 100 / limit;
  // With a tiny limit the quotient can be larger than int64 holds, so it is clamped here; a bare
  // cast could turn it negative.
  return p > static_cast<Wide>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(p);
}

// Lists the subscriptions in the order given and reads each without a null check, so the caller
// must drop null entries and sort first. The number of days only fills the heading; nothing is
// filtered here.
std::string BuildExpiringText(const std::vector<ds::SubscriptionPtr>& subscriptions, int expiring_days,
                              shared::Instant now) {
  const std::string n = std::to_string(subscriptions.size());
  const std::string d = std::to_string(expiring_days);
  std::string s = "⏰ <b>订阅即将到期 / Expiring Soon</b>\n\n您有 " + n + " 个订阅将在 " + d + " 天内到期\n" + n +
                  " subscription(s) expiring within " + d + " days:\n\n";
  for (const auto& sub : subscriptions) {
    // This counts started 24-hour spans from now, while the date printed below is a calendar date
    // in the business timezone, so the two need not agree: an end 25 hours away reads as 2 days.
    const std::int64_t days = DaysLeft(sub->EndDate(), now);
    const std::string left = std::to_string(days);
    s.append(Marker(days)).append(" <code>").append(HTMLEscape(sub->SID())).append("</code>\n   └ <b>");
    s.append(left).append(" 天后到期</b> / Expires in <b>").append(left).append(" day(s)</b>\n   └ ");
    s.append(shared::biztime::FormatInBizTimezone(sub->EndDate(), "%Y-%m-%d")).append("\n");
  }
  s += "\n💡 请及时续费，避免服务中断\nRenew now to avoid interruption";
  return s;
}

// The threshold only fills the heading. Which plans belong in the list was settled by
// ProcessTraffic, and they appear in the order given.
std::string BuildTrafficText(const std::vector<HighUsageInfo>& lines, int threshold) {
  const std::string t = std::to_string(threshold);
  std::string s = "📊 <b>流量使用警告 / Traffic Alert</b>\n\n以下套餐已使用超过 " + t + "% 流量\nPlans exceeded " + t +
                  "% traffic usage:\n\n";
  for (const auto& l : lines) {
    // The text carries HTML tags, so the plan name is escaped to keep a "<" or "&" in it from
    // being read as markup.
    s.append("📦 <code>").append(HTMLEscape(l.PlanName)).append("</code>\n   ");
    s.append(messages::BuildProgressBar(l.Percent)).append(" <b>").append(std::to_string(l.Percent));
    s.append("%</b>\n   已用 Used: ").append(messages::FormatBytes(l.UsedBytes)).append(" / ");
    s.append(messages::FormatBytes(l.Limit)).append("\n\n");
  }
  s += "💡 请注意流量使用，或考虑升级套餐\nMonitor usage or consider upgrading";
  return s;
}

ProcessReminderUseCase::ProcessReminderUseCase(std::shared_ptr<domain::telegram::TelegramBindingRepository> bindings,
                                               std::shared_ptr<SubscriptionReader> subscriptions,
                                               std::shared_ptr<PlanReader> plans,
                                               std::shared_ptr<PeriodUseReader> usage,
                                               std::shared_ptr<BotMessenger> sender, shared::logger::LoggerPtr log)
    : bindings_(std::move(bindings)),
      subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      usage_(std::move(usage)),
      sender_(std::move(sender)),
      log_(shared::logger::Required(std::move(log), "ProcessReminderUseCase")) {
  // A missing port stops construction, so the passes can use all five without checking them again.
  if (!bindings_) throw std::invalid_argument("ProcessReminderUseCase: no binding repository");
  if (!subscriptions_) throw std::invalid_argument("ProcessReminderUseCase: no subscription reader");
  if (!plans_) throw std::invalid_argument("ProcessReminderUseCase: no plan reader");
  if (!usage_) throw std::invalid_argument("ProcessReminderUseCase: no period use reader");
  if (!sender_) throw std::invalid_argument("ProcessReminderUseCase: no sender");
}

void ProcessReminderUseCase::ProcessReminders(const shared::Context& ctx) {
  // Both passes share this time, so they judge "due" against the same business day even when the
  // first one runs long.
  const shared::Instant now = shared::biztime::NowUTC();
  const Counts expiring = ProcessExpiring(ctx, now);
  const Counts traffic = ProcessTraffic(ctx, now);
  log_->Info("reminder processing completed", "expiring_notified", expiring.sent, "traffic_notified", traffic.sent,
             "expiring_errors", expiring.errors, "traffic_errors", traffic.errors);
}

// True means both sent and recorded. A message that went out but could not be recorded also
// returns false, and so lands in the error count.
bool ProcessReminderUseCase::Deliver(const shared::Context& ctx, const domain::telegram::TelegramBinding& binding,
                                     const std::string& text, bool expiring) {
  if (auto failure = errors::Capture([&] { sender_->SendMessage(binding.TelegramUserID(), text); })) {
    log_->Error(expiring ? "failed to send expiring notification" : "failed to send traffic notification",
                "telegram_user_id", binding.TelegramUserID(), "error", failure);
    return false;
  }
  // The time of delivery; a failed record means one more reminder at the
  // next run rather than none.
  if (auto failure = errors::Capture([&] {
        const shared::Instant at = shared::biztime::NowUTC();
        if (expiring) {
          bindings_->RecordExpiringNotification(ctx, binding.ID(), at);
        } else {
          bindings_->RecordTrafficNotification(ctx, binding.ID(), at);
        }
      })) {
    log_->Error("failed to update binding after notification", "telegram_user_id", binding.TelegramUserID(), "error",
                failure);
    return false;
  }
  return true;
}

ProcessReminderUseCase::Counts ProcessReminderUseCase::ProcessExpiring(const shared::Context& ctx,
                                                                       shared::Instant now) {
  Counts counts;
  std::vector<domain::telegram::TelegramBinding> due;
  if (auto failure = errors::Capture(
          [&] { due = bindings_->FindBindingsForExpiringNotification(ctx, domain::telegram::DayCut(now)); })) {
    log_->Error("failed to find bindings for expiring notification", "error", failure);
    // A failed lookup counts as one error for the whole pass, since no binding is known yet.
    return Counts{0, 1};
  }
  for (const auto& binding : due) {
    // The repository selects by the start of the business day; the binding itself has the last
    // word at the exact time. One that declines is neither sent nor an error.
    if (!binding.CanNotifyExpiring(now)) continue;
    std::vector<ds::SubscriptionPtr> subs;
    if (auto failure = errors::Capture([&] { subs = subscriptions_->GetActiveByUserID(ctx, binding.UserID()); })) {
      log_->Error("failed to find expiring subscriptions", "user_id", binding.UserID(), "error", failure);
      ++counts.errors;
      continue;
    }
    // Every usable subscription that ends within the window, whether or
    // not it renews by itself.
    const shared::Instant horizon = now + std::chrono::hours(24) * binding.ExpiringDays();
    // Null is tested first because the other tests read through the pointer. Both ends of the
    // window are kept: with ExpiringDays 3, an end exactly 72 hours away stays and shows as 3
    // days.
    std::erase_if(subs, [&](const ds::SubscriptionPtr& s) {
      return !s || !s->IsUsableAt(now) || s->EndDate() < now || s->EndDate() > horizon;
    });
    // Nothing is recorded for a user without a match, so a later run the same day can still remind
    // them.
    if (subs.empty()) continue;
    // The soonest end comes first; equal ends keep the order the reader gave.
    std::stable_sort(subs.begin(), subs.end(),
                     [](const auto& a, const auto& b) { return a->EndDate() < b->EndDate(); });
    if (Deliver(ctx, binding, BuildExpiringText(subs, binding.ExpiringDays(), now), true)) {
      ++counts.sent;
    } else {
      ++counts.errors;
    }
  }
  return counts;
}

ProcessReminderUseCase::Counts ProcessReminderUseCase::ProcessTraffic(const shared::Context& ctx, shared::Instant now) {
  Counts counts;
  std::vector<domain::telegram::TelegramBinding> due;
  if (auto failure = errors::Capture(
          [&] { due = bindings_->FindBindingsForTrafficNotification(ctx, domain::telegram::DayCut(now)); })) {
    log_->Error("failed to find bindings for traffic notification", "error", failure);
    return Counts{0, 1};
  }
  for (const auto& binding : due) {
    if (!binding.CanNotifyTraffic(now)) continue;
    std::vector<ds::SubscriptionPtr> subs;
    if (auto failure = errors::Capture([&] { subs = subscriptions_->GetActiveByUserID(ctx, binding.UserID()); })) {
      log_->Error("failed to get active subscriptions", "user_id", binding.UserID(), "error", failure);
      ++counts.errors;
      continue;
    }
    // Several subscriptions to one plan become one line, and the map's key order lists the plans
    // by ascending ID.
    std::map<std::uint64_t, std::vector<ds::SubscriptionPtr>> by_plan;
    for (auto& s : subs) {
      if (s) by_plan[s->PlanID()].push_back(s);
    }
    std::vector<HighUsageInfo> lines;
    for (const auto& [plan_id, group] : by_plan) {
      ds::PlanPtr plan;
      // A plan that fails to load or is not found is left out, and the user's other plans are
      // still examined.
      if (errors::Capture([&] { plan = plans_->GetByID(ctx, plan_id); }) || !plan) continue;
      std::uint64_t limit = 0;
      if (const auto* features = plan->Features()) {
        (void)errors::Capture([&] { limit = features->GetTrafficLimit(); });
      }
      // The limit is also 0 here when the plan has no features or reading them failed. Without a
      // limit there is no percentage to compare.
      if (limit == 0) continue;
      // The types the quota counts: hybrid plans carry both kinds.
      std::string type(traffic::kResourceTypeNode);
      if (plan->PlanType().IsForward()) type = std::string(traffic::kResourceTypeForwardRule);
      if (plan->PlanType().IsHybrid()) type.clear();

      // Each subscription as its own quota reads it, from its own period
      // start: the plan's use is what its subscriptions' quotas add up to.
      std::uint64_t used = 0;
      const std::string plan_type = plan->PlanType().String();
      const auto failure = errors::Capture([&] {
        for (const auto& s : group) used = AddBytes(used, usage_->PeriodUse(ctx, *s, plan_type));
      });
      // A failure partway through the group leaves only part of the sum in `used`, so the plan is
      // skipped rather than shown too low.
      if (failure) {
        log_->Warn("failed to read plan traffic for reminder", "user_id", binding.UserID(), "plan_id", plan_id, "error",
                   failure);
        continue;
      }
      const std::int64_t percent = UsagePercent(used, limit);
      // Reaching the threshold is enough, but on the rounded-down percent: at 80, use of 799 in
      // 1000 gives 79 and is left out, while 800 is listed.
      if (percent >= binding.TrafficThreshold()) {
        lines.push_back(HighUsageInfo{plan->Name(), type, used, limit, percent});
      }
    }
    if (lines.empty()) continue;
    if (Deliver(ctx, binding, BuildTrafficText(lines, binding.TrafficThreshold()), false)) {
      ++counts.sent;
    } else {
      ++counts.errors;
    }
  }
  return counts;
}

}  // namespace tavok::application::telegram
