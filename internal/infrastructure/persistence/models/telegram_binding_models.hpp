/*
 * Holds the row structs for user and administrator Telegram bindings and declares the column maps
 * that tie their members to the tables. The member defaults are the settings a new binding starts
 * with unless the caller changes them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of telegram_bindings; an empty user name is stored as NULL.
struct TelegramBindingModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t UserID = 0;
  // Signed 64-bit, since Telegram user ids can be too large for 32 bits.
  std::int64_t TelegramUserID = 0;
  std::optional<std::string> TelegramUsername;
  // Notices are on by default, so a caller must clear a flag to leave one out.
  bool NotifyExpiring = true;
  bool NotifyTraffic = true;
  int ExpiringDays = 3;
  int TrafficThreshold = 80;
  // Empty means that no time is recorded, which is distinct from a zero instant.
  std::optional<shared::Instant> LastExpiringNotifyAt;
  std::optional<shared::Instant> LastTrafficNotifyAt;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};

  static std::string_view TableName() { return "telegram_bindings"; }
};

// The insert writes every column but id; the update every column but id,
// sid and created_at.
const shared::db::Columns<TelegramBindingModel>& TelegramBindingColumns();

// One row of admin_telegram_bindings.
struct AdminTelegramBindingModel {
  std::uint64_t ID = 0;
  std::string SID;
  std::uint64_t UserID = 0;
  std::int64_t TelegramUserID = 0;
  std::optional<std::string> TelegramUsername;
  bool NotifyNodeOffline = true;
  bool NotifyAgentOffline = true;
  bool NotifyNewUser = true;
  bool NotifyPaymentSuccess = true;
  bool NotifyDailySummary = true;
  bool NotifyWeeklySummary = true;
  // Held as a plain count of minutes, not as a duration.
  int OfflineThresholdMinutes = 5;
  std::optional<shared::Instant> LastNodeOfflineNotifyAt;
  std::optional<shared::Instant> LastAgentOfflineNotifyAt;
  std::optional<shared::Instant> LastDailySummaryAt;
  std::optional<shared::Instant> LastWeeklySummaryAt;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};

  static std::string_view TableName() { return "admin_telegram_bindings"; }
};

// The update leaves id, sid and created_at alone and writes the other columns.
const shared::db::Columns<AdminTelegramBindingModel>& AdminTelegramBindingColumns();

}  // namespace tavok::infrastructure::persistence::models
