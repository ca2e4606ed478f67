#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::telegram {

using ::tavok::shared::Instant;

// The start of the business-zone calendar day that holds `now`: a reminder
// or daily summary recorded before it was sent on an earlier day.
Instant DayCut(Instant now);
// Monday 00:00 of the business-zone week that holds `now`.
Instant WeekCut(Instant now);

// Stored values of a user binding, as the table holds them.
struct TelegramBindingFields {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t UserID = 0;
  std::int64_t TelegramUserID = 0;
  std::string TelegramUsername;
  bool NotifyExpiring = true;
  bool NotifyTraffic = true;
  int ExpiringDays = 3;
  int TrafficThreshold = 80;
  std::optional<Instant> LastExpiringNotifyAt;
  std::optional<Instant> LastTrafficNotifyAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// One user's Telegram account, to which the bot sends expiry and traffic
// reminders. A plain value: each use case works on its own copy.
class TelegramBinding {
 public:
  // Both reminders on, 3 days, 80 %; throws "user ID is required" and
  // "telegram user ID is required".
  static TelegramBinding New(std::uint64_t user_id, std::int64_t telegram_user_id, std::string telegram_username);
  // From stored values, unchecked.
  static TelegramBinding Reconstruct(TelegramBindingFields fields);

  std::uint64_t ID() const { return f_.ID; }
  void SetID(std::uint64_t id) { f_.ID = id; }
  const std::string& SID() const { return f_.SID; }
  std::uint64_t UserID() const { return f_.UserID; }
  std::int64_t TelegramUserID() const { return f_.TelegramUserID; }
  const std::string& TelegramUsername() const { return f_.TelegramUsername; }
  bool NotifyExpiring() const { return f_.NotifyExpiring; }
  bool NotifyTraffic() const { return f_.NotifyTraffic; }
  int ExpiringDays() const { return f_.ExpiringDays; }
  int TrafficThreshold() const { return f_.TrafficThreshold; }
  const std::optional<Instant>& LastExpiringNotifyAt() const { return f_.LastExpiringNotifyAt; }
  const std::optional<Instant>& LastTrafficNotifyAt() const { return f_.LastTrafficNotifyAt; }
  Instant CreatedAt() const { return f_.CreatedAt; }
  Instant UpdatedAt() const { return f_.UpdatedAt; }
  const TelegramBindingFields& Fields() const { return f_; }

  // Expiring days 1 to 30, threshold 50 to 99, else InvalidPreferenceError
  // and nothing changes.
  void UpdatePreferences(bool notify_expiring, bool notify_traffic, int expiring_days, int traffic_threshold);
  // The kind is on and no reminder of it went out on this business day.
  bool CanNotifyExpiring(Instant now) const;
  bool CanNotifyTraffic(Instant now) const;

 private:
  explicit TelegramBinding(TelegramBindingFields f) : f_(std::move(f)) {}
  TelegramBindingFields f_;
};

struct AdminTelegramBindingFields {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t UserID = 0;
  std::int64_t TelegramUserID = 0;
  std::string TelegramUsername;
  bool NotifyNodeOffline = true;
  bool NotifyAgentOffline = true;
  bool NotifyNewUser = true;
  bool NotifyPaymentSuccess = true;
  bool NotifyDailySummary = true;
  bool NotifyWeeklySummary = true;
  int OfflineThresholdMinutes = 5;
  std::optional<Instant> LastNodeOfflineNotifyAt;
  std::optional<Instant> LastAgentOfflineNotifyAt;
  std::optional<Instant> LastDailySummaryAt;
  std::optional<Instant> LastWeeklySummaryAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// The seven preferences an administrator may change; an absent one keeps
// its value.
struct AdminPreferences {
  std::optional<bool> NotifyNodeOffline{};
  std::optional<bool> NotifyAgentOffline{};
  std::optional<bool> NotifyNewUser{};
  std::optional<bool> NotifyPaymentSuccess{};
  std::optional<bool> NotifyDailySummary{};
  std::optional<bool> NotifyWeeklySummary{};
  std::optional<int> OfflineThresholdMinutes{};
};

inline constexpr int kMinOfflineThresholdMinutes = 3;
inline constexpr int kMaxOfflineThresholdMinutes = 30;

// An administrator's Telegram account: alerts and summaries go to it.
class AdminTelegramBinding {
 public:
  // Every switch on, threshold 5 minutes.
  static AdminTelegramBinding New(std::uint64_t user_id, std::int64_t telegram_user_id, std::string telegram_username);
  static AdminTelegramBinding Reconstruct(AdminTelegramBindingFields fields);

  std::uint64_t ID() const { return f_.ID; }
  void SetID(std::uint64_t id) { f_.ID = id; }
  const std::string& SID() const { return f_.SID; }
  std::uint64_t UserID() const { return f_.UserID; }
  std::int64_t TelegramUserID() const { return f_.TelegramUserID; }
  const std::string& TelegramUsername() const { return f_.TelegramUsername; }
  bool NotifyNodeOffline() const { return f_.NotifyNodeOffline; }
  bool NotifyAgentOffline() const { return f_.NotifyAgentOffline; }
  bool NotifyNewUser() const { return f_.NotifyNewUser; }
  bool NotifyPaymentSuccess() const { return f_.NotifyPaymentSuccess; }
  bool NotifyDailySummary() const { return f_.NotifyDailySummary; }
  bool NotifyWeeklySummary() const { return f_.NotifyWeeklySummary; }
  int OfflineThresholdMinutes() const { return f_.OfflineThresholdMinutes; }
  const std::optional<Instant>& LastDailySummaryAt() const { return f_.LastDailySummaryAt; }
  const std::optional<Instant>& LastWeeklySummaryAt() const { return f_.LastWeeklySummaryAt; }
  Instant CreatedAt() const { return f_.CreatedAt; }
  Instant UpdatedAt() const { return f_.UpdatedAt; }
  const AdminTelegramBindingFields& Fields() const { return f_; }

  // A threshold outside 3 to 30 throws InvalidPreferenceError "offline
  // threshold must be between 3 and 30 minutes" and changes nothing, not
  // even the flags given with it.
  void UpdatePreferences(const AdminPreferences& prefs);
  // On, and none sent on this business day (daily) or week (weekly).
  bool CanSendDailySummary(Instant now) const;
  bool CanSendWeeklySummary(Instant now) const;

 private:
  explicit AdminTelegramBinding(AdminTelegramBindingFields f) : f_(std::move(f)) {}
  AdminTelegramBindingFields f_;
};

}  // namespace tavok::domain::telegram
