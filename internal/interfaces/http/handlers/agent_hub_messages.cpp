#include "internal/interfaces/http/handlers/agent_hub_messages.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/shared/utils/json_text.hpp"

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

// The parser's events of a node hub message, read into what
// ReadStatusMessage answers.
class StatusMessageReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  using Outcome = StatusMessageRead;

  Outcome Read(std::string_view text) {
    if (shared::utils::NestsDeeperThan(text)) return Outcome::InvalidJSON;
    if (!json::sax_parse(text, this, json::input_format_t::json, true, false)) return Outcome::InvalidJSON;
    if (!object_ || !type_ok_ || !node_id_ok_ || !timestamp_ok_) return Outcome::NotHubMessage;
    if (type_ != "status") return Outcome::OtherType;
    if (data_ == Data::Other) return Outcome::UnreadableData;
    if (data_ == Data::Object) {
      try {
        metrics_ = metrics_reader_.Take();
      } catch (...) {
        return Outcome::UnreadableData;
      }
    }
    return Outcome::Status;
  }
  application::common::dto::SystemMetrics& Metrics() { return metrics_; }

  // ---- the parser's events
  bool null() {
    return Scalar(Kind::Null, [&] { metrics_reader_.Null(); });
  }
  bool boolean(bool) {
    return Scalar(Kind::Other, [&] { metrics_reader_.Boolean(); });
  }
  bool number_integer(number_integer_t v) {
    return Scalar(Kind::Integer, [&] { metrics_reader_.Integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return Scalar(Kind::Integer, [&] { metrics_reader_.Unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t&) {
    return Scalar(Kind::Other, [&] { metrics_reader_.Float(v); });
  }
  bool string(string_t& v) {
    if (depth_ == 1) {
      if (member_ == Member::Type) type_ = v;
      return Scalar(Kind::String, [] {});
    }
    return Scalar(Kind::Other, [&] { metrics_reader_.String(std::move(v)); });
  }
  bool binary(binary_t&) {
    return Scalar(Kind::Other, [&] { metrics_reader_.Composite(); });
  }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      member_ = k == "type"        ? Member::Type
                : k == "node_id"   ? Member::NodeID
                : k == "timestamp" ? Member::Timestamp
                : k == "data"      ? Member::Data
                                   : Member::Other;
    } else if (depth_ == 2 && in_data_) {
      metrics_reader_.Key(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { Null, Integer, String, Other };
  enum class Member { Type, NodeID, Timestamp, Data, Other };
  enum class Data { None, Null, Object, Other };

  // A value that is no array or object, at the current depth.
  template <typename ToMetrics>
  bool Scalar(Kind kind, ToMetrics&& to_metrics) {
    if (depth_ == 1) {
      TopLevel(kind);
    } else if (depth_ == 2 && in_data_) {
      to_metrics();
    }
    return true;
  }

  void TopLevel(Kind kind) {
    switch (member_) {
      case Member::Type:
        type_ok_ = kind == Kind::Null || kind == Kind::String;
        if (kind == Kind::Null) type_.clear();
        break;
      case Member::NodeID:
        node_id_ok_ = kind == Kind::Null || kind == Kind::String;
        break;
      case Member::Timestamp:
        timestamp_ok_ = kind == Kind::Null || kind == Kind::Integer;
        break;
      case Member::Data:
        data_ = kind == Kind::Null ? Data::Null : Data::Other;
        break;
      case Member::Other:
        break;
    }
  }

  bool Open(bool object) {
    if (depth_ == 0) {
      object_ = object;
    } else if (depth_ == 1) {
      if (member_ == Member::Data && object) {
        // A later "data" replaces an earlier one whole.
        data_ = Data::Object;
        metrics_reader_ = application::common::dto::MetricsCollector();
        in_data_ = true;
      } else {
        TopLevel(Kind::Other);
      }
    } else if (depth_ == 2 && in_data_) {
      metrics_reader_.Composite();
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (depth_ == 1) in_data_ = false;
    return true;
  }

  int depth_ = 0;
  bool object_ = false;
  Member member_ = Member::Other;
  std::string type_;
  bool type_ok_ = true, node_id_ok_ = true, timestamp_ok_ = true;
  Data data_ = Data::None;
  bool in_data_ = false;
  application::common::dto::MetricsCollector metrics_reader_;
  application::common::dto::SystemMetrics metrics_;
};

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

StatusMessageRead ReadStatusMessage(std::string_view text, application::common::dto::SystemMetrics& metrics) {
  StatusMessageReader reader;
  const StatusMessageRead read = reader.Read(text);
  if (read == StatusMessageRead::Status) metrics = std::move(reader.Metrics());
  return read;
}

bool ReadNodeEvent(const json& data, std::string& event_type, std::string& text) {
  return data.is_null() ||
         (data.is_object() && StringMember(data, "event_type", event_type) && StringMember(data, "message", text));
}

std::vector<application::traffic::intake::ReportedTraffic> ParseTrafficReports(const json& extra) {
  if (!extra.is_array()) {
    throw std::invalid_argument(std::string("json: cannot unmarshal ") + extra.type_name() +
                                " into a list of traffic reports");
  }
  std::vector<application::traffic::intake::ReportedTraffic> reports;
  reports.reserve(extra.size());
  for (const auto& item : extra) {
    application::traffic::intake::ReportedTraffic r;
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
