#include "internal/interfaces/http/handlers/agent_hub_messages.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavok::interfaces::http::handlers {

namespace {

using nlohmann::json;

// A member that, when present and not null, must be a string.
bool StringMember(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::int64_t ReportCounter(const json& value, const char* key) {
  if (value.is_null()) return 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::invalid_argument(std::string("json: cannot unmarshal number into field ") + key + " of type int64");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    throw std::invalid_argument(std::string("json: cannot unmarshal number into field ") + key + " of type int64");
  }
  throw std::invalid_argument(std::string("json: cannot unmarshal ") + value.type_name() + " into field " + key +
                              " of type int64");
}

}  // namespace

bool IsNodeHubMessage(const json& message, std::string& type) {
  bool valid = message.is_object() && StringMember(message, "type", type);
  std::string agent_node_id;
  if (valid) valid = StringMember(message, "node_id", agent_node_id);
  if (valid) {
    auto ts = message.find("timestamp");
    valid = ts == message.end() || ts->is_null() || ts->is_number_integer();
  }
  return valid;
}

bool ReadNodeEvent(const json& data, std::string& event_type, std::string& text) {
  return data.is_null() ||
         (data.is_object() && StringMember(data, "event_type", event_type) && StringMember(data, "message", text));
}

std::vector<application::common::dto::ReportedTraffic> ParseTrafficReports(const json& extra) {
  if (!extra.is_array()) {
    throw std::invalid_argument(std::string("json: cannot unmarshal ") + extra.type_name() +
                                " into a list of traffic reports");
  }
  std::vector<application::common::dto::ReportedTraffic> reports;
  reports.reserve(extra.size());
  for (const auto& item : extra) {
    application::common::dto::ReportedTraffic r;
    if (item.is_null()) {
      reports.push_back(r);
      continue;
    }
    if (!item.is_object()) {
      throw std::invalid_argument(std::string("json: cannot unmarshal ") + item.type_name() + " into a traffic report");
    }
    if (!StringMember(item, "subscription_id", r.ID)) {
      throw std::invalid_argument("json: cannot unmarshal subscription_id into a string");
    }
    if (auto it = item.find("upload"); it != item.end()) r.Upload = ReportCounter(*it, "upload");
    if (auto it = item.find("download"); it != item.end()) r.Download = ReportCounter(*it, "download");
    reports.push_back(std::move(r));
  }
  return reports;
}

bool IsForwardHubMessage(const json& message, std::string& type) {
  auto type_it = message.is_object() ? message.find("type") : message.end();
  const bool valid = message.is_object() && type_it != message.end() && type_it->is_string();
  if (valid) type = type_it->get<std::string>();
  return valid;
}

void ReadForwardEvent(const json& data, std::string& event_type, std::string& text) {
  const auto text_of = [&data](const char* key) {
    const auto it = data.is_object() ? data.find(key) : data.end();
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  event_type = text_of("event_type");
  text = text_of("message");
}

}  // namespace tavok::interfaces::http::handlers
