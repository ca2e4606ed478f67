/*
 * Converts the setting responses to JSON through to_json overloads that nlohmann::json finds by
 * argument type; ordered_json keeps insertion order, so the order of the assignments is the order
 * of the keys in the output.
 */
#include "internal/application/setting/dto/setting_dto.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::setting {

using nlohmann::ordered_json;

void to_json(ordered_json& j, const SystemSettingResponse& r) {
  j = ordered_json::object();
  j["sid"] = r.SID;
  j["category"] = r.Category;
  j["key"] = r.Key;
  // Parsed so that the text 42 becomes a number, not a quoted string. Text that is not valid JSON,
  // including empty text, makes parse throw.
  j["value"] = ordered_json::parse(r.ValueJSON);
  j["value_type"] = r.ValueType;
  j["description"] = r.Description;
  j["is_sensitive"] = r.IsSensitive;
  j["updated_at"] = shared::utils::FormatRFC3339(r.UpdatedAt);
}

void to_json(ordered_json& j, const CategorySettingsResponse& r) {
  j = ordered_json::object();
  j["category"] = r.Category;
  // Set explicitly so that a category without settings gives [] and not a missing key.
  j["settings"] = ordered_json::array();
  for (const auto& s : r.Settings) j["settings"].push_back(s);
}

void to_json(ordered_json& j, const TelegramConfigResponse& r) {
  j = ordered_json::object();
  j["enabled"] = r.Enabled;
  j["bot_token"] = r.BotToken;
  j["webhook_url"] = r.WebhookURL;
  j["webhook_secret"] = r.WebhookSecret;
  if (!r.BotLink.empty()) j["bot_link"] = r.BotLink;
  j["mode"] = r.Mode;
}

void to_json(ordered_json& j, const TelegramTestResult& r) {
  j = ordered_json::object();
  j["success"] = r.Success;
  if (!r.BotUsername.empty()) j["bot_username"] = r.BotUsername;
  if (!r.Error.empty()) j["error"] = r.Error;
}

}  // namespace tavok::application::setting
