/*
 * Turns a subscription change event into the JSON text sent between server processes and back. The
 * encoder writes the optional keys only when set, and the decoder takes a missing or null key as
 * the default, so the two agree on events without them.
 */
#include "internal/application/nodesync/subscription_events.hpp"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::nodesync {

namespace {

using nlohmann::json;

[[noreturn]] void TypeError(const char* key, const json& value, const char* want) {
  throw std::invalid_argument(std::string("json: cannot unmarshal ") + value.type_name() +
                              " into field SubscriptionChangeEvent." + key + " of type " + want);
}

}  // namespace

std::string EncodeSubscriptionChangeEvent(const SubscriptionChangeEvent& event) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["subscription_id"] = event.SubscriptionID;
  j["subscription_sid"] = event.SubscriptionSID;
  j["change_type"] = event.ChangeType;
  j["timestamp"] = event.Timestamp;
  if (event.LeftPlanID != 0) j["left_plan_id"] = event.LeftPlanID;
  if (!event.Origin.empty()) j["origin"] = event.Origin;
  // Invalid UTF-8 in a text is replaced, not thrown on.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SubscriptionChangeEvent DecodeSubscriptionChangeEvent(std::string_view payload) {
  json j = shared::utils::ParseUntrustedJSON(payload);
  if (j.is_discarded()) throw std::invalid_argument("invalid JSON");
  SubscriptionChangeEvent e;
  // The text null decodes to an event with every field at its default.
  if (j.is_null()) return e;
  if (!j.is_object()) TypeError("", j, "object");
  if (auto it = j.find("subscription_id"); it != j.end() && !it->is_null()) {
    // The parser stores a whole number from 0 up as unsigned, so -1 and 1.0 are both refused here.
    if (!it->is_number_unsigned()) TypeError("subscription_id", *it, "uint64");
    e.SubscriptionID = it->get<std::uint64_t>();
  }
  if (auto it = j.find("subscription_sid"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) TypeError("subscription_sid", *it, "string");
    e.SubscriptionSID = it->get<std::string>();
  }
  if (auto it = j.find("change_type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) TypeError("change_type", *it, "string");
    e.ChangeType = it->get<std::string>();
  }
  if (auto it = j.find("timestamp"); it != j.end() && !it->is_null()) {
    // Signed and unsigned integers both pass the first test; the second refuses values above the
    // int64 maximum, such as 9223372036854775808, which get would otherwise wrap.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      TypeError("timestamp", *it, "int64");
    }
    e.Timestamp = it->get<std::int64_t>();
  }
  if (auto it = j.find("left_plan_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) TypeError("left_plan_id", *it, "uint64");
    e.LeftPlanID = it->get<std::uint64_t>();
  }
  // An origin of another type is passed over, leaving Origin empty, where the other keys throw.
  if (auto it = j.find("origin"); it != j.end() && it->is_string()) e.Origin = it->get<std::string>();
  return e;
}

}  // namespace tavok::application::nodesync
