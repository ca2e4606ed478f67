#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/telegram/telegram_binding.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::telegram {

struct TelegramBindingResponse {
  std::string SID;
  std::int64_t TelegramUserID = 0;
  std::string TelegramUsername;  // left out when empty
  bool NotifyExpiring = false;
  bool NotifyTraffic = false;
  int ExpiringDays = 0;
  int TrafficThreshold = 0;
  shared::Instant CreatedAt{};
};

TelegramBindingResponse ToResponse(const domain::telegram::TelegramBinding& b);

struct BindingStatusResponse {
  bool IsBound = false;
  std::optional<TelegramBindingResponse> Binding;
  std::string VerifyCode;  // left out when empty
  std::string BotLink;     // left out when empty
};

// Every field optional: an absent one keeps the stored value.
struct UpdatePreferencesRequest {
  std::optional<bool> NotifyExpiring;
  std::optional<bool> NotifyTraffic;
  std::optional<int> ExpiringDays;
  std::optional<int> TrafficThreshold;
};

struct AdminTelegramBindingResponse {
  std::string SID;
  std::int64_t TelegramUserID = 0;
  std::string TelegramUsername;
  bool NotifyNodeOffline = false;
  bool NotifyAgentOffline = false;
  bool NotifyNewUser = false;
  bool NotifyPaymentSuccess = false;
  bool NotifyDailySummary = false;
  bool NotifyWeeklySummary = false;
  int OfflineThresholdMinutes = 0;
  shared::Instant CreatedAt{};
};

AdminTelegramBindingResponse ToResponse(const domain::telegram::AdminTelegramBinding& b);

struct AdminBindingStatusResponse {
  bool IsBound = false;
  std::optional<AdminTelegramBindingResponse> Binding;
  std::string VerifyCode;
  std::string BotLink;
  // The code's expiry while unbound; year 1 when bound.
  std::optional<shared::Instant> ExpiresAt;
};

void to_json(nlohmann::ordered_json& j, const TelegramBindingResponse& r);
void to_json(nlohmann::ordered_json& j, const BindingStatusResponse& r);
void to_json(nlohmann::ordered_json& j, const AdminTelegramBindingResponse& r);
void to_json(nlohmann::ordered_json& j, const AdminBindingStatusResponse& r);

// Reads a preferences body: a JSON object whose known keys, when present
// and not null, hold booleans or whole numbers. Throws errors::Error with
// the reason otherwise (the caller answers 400).
UpdatePreferencesRequest ParseUpdatePreferencesRequest(const std::string& body);
domain::telegram::AdminPreferences ParseUpdateAdminPreferencesRequest(const std::string& body);

}  // namespace tavok::application::telegram
