/*
 * Holds the rules for linking a user or an administrator to a Telegram account and for deciding
 * when a periodic message is due. New checks the ids and generates the SID, whereas Reconstruct
 * takes stored fields as they are. The due checks compare the last recorded time with the start of
 * the current business day or week. Nothing here sets those last times: they are recorded through
 * the repositories, so a copy read before sending goes on answering that the message is due.
 */
#include "internal/domain/telegram/telegram_binding.hpp"

#include <chrono>
#include <utility>

#include "internal/domain/telegram/errors.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/id/id.hpp"

namespace tavok::domain::telegram {

namespace {

namespace errors = ::tavok::shared::errors;

// The comparison is strict: with a cut at midnight, a message at 23:59 the evening before leaves
// this one due, while one at exactly 00:00 counts as already sent. No recorded time means due at
// once.
bool DueSince(bool on, const std::optional<Instant>& last, Instant cut) { return on && (!last || *last < cut); }

// Takes the generator as a pointer so that both binding kinds share the error text. The handler
// has no value to return, so it relies on Wrap leaving by an exception.
std::string NewSID(std::string (*generate)()) {
  try {
    return generate();
  } catch (...) {
    errors::Wrap("failed to generate SID");
  }
}

}  // namespace

Instant DayCut(Instant now) { return ::tavok::shared::biztime::StartOfDayUTC(now); }

Instant WeekCut(Instant now) {
  const auto local = ::tavok::shared::biztime::ToBizTimezone(now);
  // Weekday subtraction in chrono wraps modulo 7 and gives 0 to 6: Monday gives 0, Wednesday 2 and
  // Sunday 6, so the result never lies in the coming week.
  const auto days_since_monday = (local.Weekday() - std::chrono::Monday).count();
  const auto monday = local.LocalDays() - std::chrono::days(days_since_monday);
  return ::tavok::shared::biztime::FromBizLocal(std::chrono::local_time<std::chrono::nanoseconds>(monday));
}

// Only zero ids are refused. The binding's own ID stays 0 until SetID is called.
TelegramBinding TelegramBinding::New(std::uint64_t user_id, std::int64_t telegram_user_id,
                                     std::string telegram_username) {
  if (user_id == 0) throw errors::Error("user ID is required");
  if (telegram_user_id == 0) throw errors::Error("telegram user ID is required");
  TelegramBindingFields f;
  f.SID = NewSID(&::tavok::shared::id::NewTelegramBindingID);
  f.UserID = user_id;
  f.TelegramUserID = telegram_user_id;
  f.TelegramUsername = std::move(telegram_username);
  f.CreatedAt = f.UpdatedAt = ::tavok::shared::biztime::NowUTC();
  return TelegramBinding(std::move(f));
}

TelegramBinding TelegramBinding::Reconstruct(TelegramBindingFields fields) {
  return TelegramBinding(std::move(fields));
}

void TelegramBinding::UpdatePreferences(bool notify_expiring, bool notify_traffic, int expiring_days,
                                        int traffic_threshold) {
  // Both ranges are tested before the first assignment, so a bad threshold cannot leave new
  // expiring days behind.
  if (expiring_days < 1 || expiring_days > 30) {
    throw InvalidPreferenceError("expiring days must be between 1 and 30");
  }
  if (traffic_threshold < 50 || traffic_threshold > 99) {
    throw InvalidPreferenceError("traffic threshold must be between 50 and 99");
  }
  f_.NotifyExpiring = notify_expiring;
  f_.NotifyTraffic = notify_traffic;
  f_.ExpiringDays = expiring_days;
  f_.TrafficThreshold = traffic_threshold;
  f_.UpdatedAt = ::tavok::shared::biztime::NowUTC();
}

bool TelegramBinding::CanNotifyExpiring(Instant now) const {
  return DueSince(f_.NotifyExpiring, f_.LastExpiringNotifyAt, DayCut(now));
}

bool TelegramBinding::CanNotifyTraffic(Instant now) const {
  return DueSince(f_.NotifyTraffic, f_.LastTrafficNotifyAt, DayCut(now));
}

AdminTelegramBinding AdminTelegramBinding::New(std::uint64_t user_id, std::int64_t telegram_user_id,
                                               std::string telegram_username) {
  if (user_id == 0) throw errors::Error("user ID is required");
  if (telegram_user_id == 0) throw errors::Error("telegram user ID is required");
  AdminTelegramBindingFields f;
  f.SID = NewSID(&::tavok::shared::id::NewAdminTelegramBindingID);
  f.UserID = user_id;
  f.TelegramUserID = telegram_user_id;
  f.TelegramUsername = std::move(telegram_username);
  f.CreatedAt = f.UpdatedAt = ::tavok::shared::biztime::NowUTC();
  return AdminTelegramBinding(std::move(f));
}

AdminTelegramBinding AdminTelegramBinding::Reconstruct(AdminTelegramBindingFields fields) {
  return AdminTelegramBinding(std::move(fields));
}

// The only check comes first, before any field is written. UpdatedAt moves even when every
// preference is absent.
void AdminTelegramBinding::UpdatePreferences(const AdminPreferences& p) {
  if (p.OfflineThresholdMinutes && (*p.OfflineThresholdMinutes < kMinOfflineThresholdMinutes ||
                                    *p.OfflineThresholdMinutes > kMaxOfflineThresholdMinutes)) {
    throw InvalidPreferenceError("offline threshold must be between " + std::to_string(kMinOfflineThresholdMinutes) +
                                 " and " + std::to_string(kMaxOfflineThresholdMinutes) + " minutes");
  }
  if (p.OfflineThresholdMinutes) f_.OfflineThresholdMinutes = *p.OfflineThresholdMinutes;
  if (p.NotifyNodeOffline) f_.NotifyNodeOffline = *p.NotifyNodeOffline;
  if (p.NotifyAgentOffline) f_.NotifyAgentOffline = *p.NotifyAgentOffline;
  if (p.NotifyNewUser) f_.NotifyNewUser = *p.NotifyNewUser;
  if (p.NotifyPaymentSuccess) f_.NotifyPaymentSuccess = *p.NotifyPaymentSuccess;
  if (p.NotifyDailySummary) f_.NotifyDailySummary = *p.NotifyDailySummary;
  if (p.NotifyWeeklySummary) f_.NotifyWeeklySummary = *p.NotifyWeeklySummary;
  f_.UpdatedAt = ::tavok::shared::biztime::NowUTC();
}

bool AdminTelegramBinding::CanSendDailySummary(Instant now) const {
  return DueSince(f_.NotifyDailySummary, f_.LastDailySummaryAt, DayCut(now));
}

// Measured from Monday, not over seven days: a summary recorded on Sunday does not hold back the
// one due the next day.
bool AdminTelegramBinding::CanSendWeeklySummary(Instant now) const {
  return DueSince(f_.NotifyWeeklySummary, f_.LastWeeklySummaryAt, WeekCut(now));
}

}  // namespace tavok::domain::telegram
