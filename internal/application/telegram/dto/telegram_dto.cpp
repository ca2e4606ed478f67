/*
 * Turns binding objects of the domain into response structs, writes those structs as JSON, and
 * reads preference bodies back from JSON text. Outgoing data takes two steps: ToResponse copies a
 * binding into a flat struct, then to_json lays it out key by key, and the status responses nest
 * the binding's own to_json. Incoming text is first checked to be a JSON object, then read one key
 * at a time into optionals, so an unset field means "not sent". A malformed body or a value of the
 * wrong type ends the parse with errors::Error, and no partly filled request is returned.
 */
#include "internal/application/telegram/dto/telegram_dto.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::telegram {

namespace {

namespace errors = shared::errors;
using nlohmann::json;
using nlohmann::ordered_json;

// "0001-01-01T00:00:00Z": the zero instant of the wire.
constexpr const char* kZeroInstant = "0001-01-01T00:00:00Z";

// The parser reports bad syntax through a discarded value, so that is tested before the type: a
// truncated body gets "not JSON", while a valid [] gets "not a JSON object".
json ParseObject(const std::string& body) {
  json j = shared::utils::ParseUntrustedJSON(body);
  if (j.is_discarded()) throw errors::Error("body is not JSON");
  if (!j.is_object()) throw errors::Error("body is not a JSON object");
  return j;
}

// Leaves out untouched for a missing key or a null. There is no conversion: 1 or "true" throws,
// naming the key.
void ReadBool(const json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) throw errors::Error(std::string(key) + " must be a boolean");
  out = it->get<bool>();
}

// Same treatment of missing and null as ReadBool. A number with a fraction part or exponent, even
// 5.0, is parsed as floating point and is refused.
void ReadInt(const json& j, const char* key, std::optional<int>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_integer()) {
    const auto v = it->get<long long>();
    // The value is compared while still wide, before the cast can cut it: 3000000000 is refused
    // here instead of turning into some other int.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      throw errors::Error(std::string(key) + " is out of range");
    }
    out = static_cast<int>(v);
    return;
  }
  throw errors::Error(std::string(key) + " must be an integer");
}

}  // namespace

// The values are matched to the struct's fields by position. Neighbours of the same type, such as
// the two flags or the two ints, would swap silently if either order changed.
TelegramBindingResponse ToResponse(const domain::telegram::TelegramBinding& b) {
  return TelegramBindingResponse{b.SID(),           b.TelegramUserID(), b.TelegramUsername(), b.NotifyExpiring(),
                                 b.NotifyTraffic(), b.ExpiringDays(),   b.TrafficThreshold(), b.CreatedAt()};
}

AdminTelegramBindingResponse ToResponse(const domain::telegram::AdminTelegramBinding& b) {
  return AdminTelegramBindingResponse{b.SID(),
                                      b.TelegramUserID(),
                                      b.TelegramUsername(),
                                      b.NotifyNodeOffline(),
                                      b.NotifyAgentOffline(),
                                      b.NotifyNewUser(),
                                      b.NotifyPaymentSuccess(),
                                      b.NotifyDailySummary(),
                                      b.NotifyWeeklySummary(),
                                      b.OfflineThresholdMinutes(),
                                      b.CreatedAt()};
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output.
void to_json(ordered_json& j, const TelegramBindingResponse& r) {
  j = ordered_json::object();
  j["sid"] = r.SID;
  j["telegram_user_id"] = r.TelegramUserID;
  if (!r.TelegramUsername.empty()) j["telegram_username"] = r.TelegramUsername;
  j["notify_expiring"] = r.NotifyExpiring;
  j["notify_traffic"] = r.NotifyTraffic;
  j["expiring_days"] = r.ExpiringDays;
  j["traffic_threshold"] = r.TrafficThreshold;
  j["created_at"] = shared::utils::FormatRFC3339(r.CreatedAt);
}

void to_json(ordered_json& j, const BindingStatusResponse& r) {
  j = ordered_json::object();
  j["is_bound"] = r.IsBound;
  // Indexing creates the key and the nested call fills it in place. When unbound the key is
  // absent, not null.
  if (r.Binding) to_json(j["binding"], *r.Binding);
  if (!r.VerifyCode.empty()) j["verify_code"] = r.VerifyCode;
  if (!r.BotLink.empty()) j["bot_link"] = r.BotLink;
}

void to_json(ordered_json& j, const AdminTelegramBindingResponse& r) {
  j = ordered_json::object();
  j["sid"] = r.SID;
  j["telegram_user_id"] = r.TelegramUserID;
  if (!r.TelegramUsername.empty()) j["telegram_username"] = r.TelegramUsername;
  j["notify_node_offline"] = r.NotifyNodeOffline;
  j["notify_agent_offline"] = r.NotifyAgentOffline;
  j["notify_new_user"] = r.NotifyNewUser;
  j["notify_payment_success"] = r.NotifyPaymentSuccess;
  j["notify_daily_summary"] = r.NotifyDailySummary;
  j["notify_weekly_summary"] = r.NotifyWeeklySummary;
  j["offline_threshold_minutes"] = r.OfflineThresholdMinutes;
  j["created_at"] = shared::utils::FormatRFC3339(r.CreatedAt);
}

void to_json(ordered_json& j, const AdminBindingStatusResponse& r) {
  j = ordered_json::object();
  j["is_bound"] = r.IsBound;
  if (r.Binding) to_json(j["binding"], *r.Binding);
  if (!r.VerifyCode.empty()) j["verify_code"] = r.VerifyCode;
  if (!r.BotLink.empty()) j["bot_link"] = r.BotLink;
  // Unlike the optional keys above, this one is written in both states; a bound status has no
  // ExpiresAt and so shows the zero instant.
  j["expires_at"] = r.ExpiresAt ? shared::utils::FormatRFC3339(*r.ExpiresAt) : std::string(kZeroInstant);
}

// Unknown keys are ignored, and {} gives a request with no field set.
UpdatePreferencesRequest ParseUpdatePreferencesRequest(const std::string& body) {
  const json j = ParseObject(body);
  UpdatePreferencesRequest r;
  ReadBool(j, "notify_expiring", r.NotifyExpiring);
  ReadBool(j, "notify_traffic", r.NotifyTraffic);
  ReadInt(j, "expiring_days", r.ExpiringDays);
  ReadInt(j, "traffic_threshold", r.TrafficThreshold);
  return r;
}

// Fills the domain type directly, ready for AdminServiceDDD::UpdatePreferences.
domain::telegram::AdminPreferences ParseUpdateAdminPreferencesRequest(const std::string& body) {
  const json j = ParseObject(body);
  domain::telegram::AdminPreferences p;
  ReadBool(j, "notify_node_offline", p.NotifyNodeOffline);
  ReadBool(j, "notify_agent_offline", p.NotifyAgentOffline);
  ReadBool(j, "notify_new_user", p.NotifyNewUser);
  ReadBool(j, "notify_payment_success", p.NotifyPaymentSuccess);
  ReadBool(j, "notify_daily_summary", p.NotifyDailySummary);
  ReadBool(j, "notify_weekly_summary", p.NotifyWeeklySummary);
  ReadInt(j, "offline_threshold_minutes", p.OfflineThresholdMinutes);
  return p;
}

}  // namespace tavok::application::telegram
