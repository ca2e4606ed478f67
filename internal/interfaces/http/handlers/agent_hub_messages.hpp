#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/common/dto/reported_traffic.hpp"

namespace tavok::application::common::dto {
struct SystemMetrics;
}

// What the agents' websocket handlers read from a message before anything
// is done with it: pure functions over the parsed JSON, kept apart from the
// handlers so that they can be exercised alone.
namespace tavok::interfaces::http::handlers {

// Whether a node agent's message is a hub message: an object whose "type"
// and "node_id", when present and not null, are strings, and whose
// "timestamp", when present, is a whole number or null. Sets `type` (empty
// when absent).
bool IsNodeHubMessage(const nlohmann::json& message, std::string& type);

// How a node agent's message reads when taken straight from its text.
enum class StatusMessageRead {
  Status,          // a hub message of type "status" whose "data" reads as metrics
  OtherType,       // a hub message of another type
  NotHubMessage,   // JSON that IsNodeHubMessage refuses
  InvalidJSON,     // what ParseUntrustedJSON discards
  UnreadableData,  // a status report whose "data" MetricsFromJSON refuses
};

// Reads a node agent's message from its text without building a parsed
// value, nor running the parser: the same checks as IsNodeHubMessage over
// ParseUntrustedJSON (the texts it discards are InvalidJSON), and
// for a status report the metrics of its "data" as MetricsFromJSON reads
// them (a null or missing "data", no metrics). Members count in text
// order, a later one of the same key replacing an earlier one, as in a
// parsed value. Sets `metrics` only on Status. Status reports are what
// agents send most; this spares each one a parsed tree.
StatusMessageRead ReadStatusMessage(std::string_view text, application::common::dto::SystemMetrics& metrics);

// Whether the "data" of a node's "event" is a node event: null, or an
// object whose "event_type" and "message", when present and not null, are
// strings (set from them).
bool ReadNodeEvent(const nlohmann::json& data, std::string& event_type, std::string& text);

// Reads the "extra" of a traffic event: a list of reports whose counters
// are whole numbers within signed 64 bits. Anything else (a fraction, a
// string, a number out of range, a list that is not a list) fails the whole
// list: throws std::invalid_argument with the reason.
// Each report's subscription id is the item's id.
std::vector<application::common::dto::ReportedTraffic> ParseTrafficReports(const nlohmann::json& extra);

// Whether a forward agent's message is a hub message (an object with a
// string "type"); sets `type`.
bool IsForwardHubMessage(const nlohmann::json& message, std::string& type);

// The "event_type" and "message" of a forward agent's event that no
// handler took, for the log: each empty unless it is a string.
void ReadForwardEvent(const nlohmann::json& data, std::string& event_type, std::string& text);

}  // namespace tavok::interfaces::http::handlers
