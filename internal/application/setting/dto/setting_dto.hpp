#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/utils/instant.hpp"

namespace tavok::application::setting {

// {"sid", "category", "key", "value", "value_type", "description",
// "is_sensitive", "updated_at"}
struct SystemSettingResponse {
  std::string SID;
  std::string Category;
  std::string Key;
  std::string ValueJSON;  // the shown value (masked when sensitive) as JSON text
  std::string ValueType;
  std::string Description;
  bool IsSensitive = false;
  shared::Instant UpdatedAt{};
};

// {"category", "settings"}; settings in key order, [] when there are none.
struct CategorySettingsResponse {
  std::string Category;
  std::vector<SystemSettingResponse> Settings;
};

// {"enabled", "bot_token", "webhook_url", "webhook_secret", "bot_link",
// "mode"}; bot_link left out when empty. Token and secret are masks.
struct TelegramConfigResponse {
  bool Enabled = false;
  std::string BotToken;
  std::string WebhookURL;
  std::string WebhookSecret;
  std::string BotLink;
  std::string Mode;  // "polling" or "webhook"
};

// {"success", "bot_username", "error"}; the last two left out when empty.
struct TelegramTestResult {
  bool Success = false;
  std::string BotUsername;
  std::string Error;
};

// Absent fields stay as they are; a present empty text stores an empty
// value.
struct UpdateTelegramConfigRequest {
  std::optional<bool> Enabled;
  std::optional<std::string> BotToken;
  std::optional<std::string> WebhookURL;
  std::optional<std::string> WebhookSecret;
};

void to_json(nlohmann::ordered_json& j, const SystemSettingResponse& r);
void to_json(nlohmann::ordered_json& j, const CategorySettingsResponse& r);
void to_json(nlohmann::ordered_json& j, const TelegramConfigResponse& r);
void to_json(nlohmann::ordered_json& j, const TelegramTestResult& r);

}  // namespace tavok::application::setting
